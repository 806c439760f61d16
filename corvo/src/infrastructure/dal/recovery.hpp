#pragma once
// Database file sets (the file and its -wal and -shm companions): replacing one by another,
// resetting one, and restoring the agent database from its recovery copy.

#include "infrastructure/dal/sqlite.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace corvo::dal {

namespace asio = boost::asio;

// "<what> <path>: <reason>", our own error.
SqlError file_error(std::string_view what, const std::string& path, const std::error_code& ec);

// Makes the file readable and writable by its owner only (0600).
SqlResult<void> make_private(const std::string& path);
// The same for each file of the set at `path` that exists.
SqlResult<void> make_database_files_private(const std::string& path);

// Puts the source set in the place of the target set. The main file moves by one rename over the
// target; stale target companions are removed first so they never meet the new file. 0600.
SqlResult<void> replace_database_files(const std::string& source, const std::string& target);

// Removes the set at `path` and leaves an empty file (0600), creating missing folders.
SqlResult<void> reset_database_file(const std::string& path);

// Moves the database set that failed to open aside under a new name, then moves the recovery
// copy into its place. Returns where the set went (none when there was no database file). On
// failure nothing has moved.
asio::awaitable<SqlResult<std::optional<std::string>>> recover_database(std::string db_path,
                                                                        std::string recovery_db_path);

// Undoes recover_database: the copy goes back to `recovery_db_path`, the set moved aside back to
// `db_path`.
asio::awaitable<SqlResult<void>> undo_recovery(std::string db_path, std::string recovery_db_path,
                                               std::optional<std::string> aside);

}  // namespace corvo::dal
