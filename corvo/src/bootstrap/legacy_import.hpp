#pragma once
// One-time import of the earlier chat module's snapshot data, started at every start-up while
// its database file exists.

#include "domain/snapshot/v1/snapshot_service.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <string>

namespace corvo::bootstrap {

// The key under which the earlier chat module wrote its database (a setting).
std::string legacy_database_key();

// The snapshot service over the snapshot connection cell, its content files under `content_root`;
// none before start-up filled the cell.
std::shared_ptr<snapshot::SnapshotService> legacy_snapshot_service(const std::string& content_root);

// Opens the earlier module's database (encrypted in place when still plain, migrated), copies its
// rows not handed over yet into the snapshot tables through `service`, then its content files into
// `destination_dir`. Each part logs its outcome; none stops the other.
boost::asio::awaitable<void> migrate_legacy_chat_data(std::shared_ptr<snapshot::SnapshotService> service,
                                                      std::string legacy_db_path, std::string legacy_key,
                                                      std::string legacy_snapshot_dir, std::string destination_dir);

// Copies a folder tree into `destination` without replacing existing files; symbolic links are
// recreated as links. The first failing operation ends the copy.
std::expected<void, std::string> copy_tree_keep_existing(const std::filesystem::path& source,
                                                         const std::filesystem::path& destination);

}  // namespace corvo::bootstrap
