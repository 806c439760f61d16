#pragma once
// Database file sets (the file and its -wal and -shm companions): replacing one by another,
// resetting one, and restoring the agent database from its recovery copy.

#include "infrastructure/dal/sqlite.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace corvo::dal {

namespace asio = boost::asio;

// "<what> <path>: <reason>", our own error.
SqlError file_error(std::string_view what, const std::string& path, const std::error_code& ec);

// Makes the file readable and writable by its owner only (0600); refuses what is not a regular file.
SqlResult<void> make_private(const std::string& path);
// The same for each file of the set at `path` that exists.
SqlResult<void> make_database_files_private(const std::string& path);

// Puts the source set in the place of the target set. The main file moves by one rename over the
// target; stale target companions are removed first so they never meet the new file. 0600.
SqlResult<void> replace_database_files(const std::string& source, const std::string& target);

// Removes the files of the set at `path` that exist.
SqlResult<void> remove_database_files(const std::string& path);

// Removes the set at `path` and leaves an empty file (0600), creating missing folders.
SqlResult<void> reset_database_file(const std::string& path);

// Moves the database set that failed to open aside under a new name, then moves the recovery
// copy into its place (the caller has logged the start of the recovery and proven the copy). Returns where the set went (none when there was no database file). On
// failure nothing has moved.
asio::awaitable<SqlResult<std::optional<std::string>>> recover_database(std::string db_path,
                                                                        std::string recovery_db_path);

// Undoes recover_database: the copy goes back to `recovery_db_path`, the set moved aside back to
// `db_path`.
asio::awaitable<SqlResult<void>> undo_recovery(std::string db_path, std::string recovery_db_path,
                                               std::optional<std::string> aside);

// Succeeds when the recovery copy at `recovery_db_path` opens with the key of `passphrase` and
// reads its schema (a plain database passes too: opening it encrypts it), or when there is no
// copy (the recovery reports that). Nothing is moved; the error is SQLite's.
asio::awaitable<SqlResult<void>> prove_recovery_copy(std::string recovery_db_path, std::string passphrase);

// One recovery under way at a time, as BP_Shutdown sees it: begun before the copy is looked at,
// ended once the files are settled (the copy served, or everything back where it was).
void begin_recovery();
void end_recovery();
// Whether BP_Shutdown asked the recovery under way to stop.
bool recovery_stop_requested();

// Asks a recovery under way to stop, before it moves a file or, once its open has finished, by
// putting the original files back, and waits until it has ended, at most `limit`. True when no
// recovery is under way any more; false when the limit was hit.
bool stop_database_recovery(std::chrono::milliseconds limit);

}  // namespace corvo::dal
