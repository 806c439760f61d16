#pragma once
// One-time import of the earlier chat module's snapshot data, started at every start-up while
// its database file exists.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <string>

namespace corvo::bootstrap {

// The key under which the earlier chat module wrote its database (a setting).
std::string legacy_database_key();

boost::asio::awaitable<void> migrate_legacy_chat_data(std::string legacy_db_path, std::string legacy_key,
                                                      std::string legacy_snapshot_dir, std::string destination_dir);

// Copies a folder tree into `destination` without replacing existing files; symbolic links are
// recreated as links. The first failing operation ends the copy.
std::expected<void, std::string> copy_tree_keep_existing(const std::filesystem::path& source,
                                                         const std::filesystem::path& destination);

}  // namespace corvo::bootstrap
