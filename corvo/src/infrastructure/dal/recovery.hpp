#pragma once
// Database file sets (the file and its -wal and -shm companions): replacing one by another,
// resetting one, and restoring the agent database from its recovery copy.

#include "infrastructure/dal/sqlite.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>

namespace corvo::dal {

namespace asio = boost::asio;

// Puts the source set in the place of the target set. The main file moves by one rename over the
// target; stale target companions are removed first so they never meet the new file. 0600.
SqlResult<void> replace_database_files(const std::string& source, const std::string& target);

// Removes the set at `path` and leaves an empty file (0600), creating missing folders.
SqlResult<void> reset_database_file(const std::string& path);

// Moves the database set that failed to open aside under a new name, then moves the recovery
// copy into its place. The key is not needed here.
asio::awaitable<SqlResult<void>> recover_database(std::string db_path, std::string recovery_db_path, std::string key);

}  // namespace corvo::dal
