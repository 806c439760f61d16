#pragma once
// Opening of the snapshot store's own database file and file folder (the version chain itself,
// v1/, lives in the agent database): this opens the encrypted database and prepares the folder,
// and nothing more; the caller keeps the connection.

#include "infrastructure/dal/sqlite.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <string>

namespace corvo::snapshot {

// Opens the database at a URL as dal::build_database_url makes it ("sqlite://" + the
// percent-encoded path), or at a plain path, with the key material: a plain file is refused
// rather than written unencrypted. The file and its companions are made 0600.
boost::asio::awaitable<std::expected<std::shared_ptr<dal::Connection>, std::string>> init_snapshot_database(
    std::string url, std::string key_material);

// Opens the snapshot database and creates the file folder.
boost::asio::awaitable<std::expected<std::shared_ptr<dal::Connection>, std::string>> init_snapshot_db_and_file(
    std::string db_location, std::string file_dir, std::string key_material);

}  // namespace corvo::snapshot
