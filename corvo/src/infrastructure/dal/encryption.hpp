#pragma once
// Making sure the agent database file exists and is encrypted before its pools open it.

#include "infrastructure/dal/db_key.hpp"
#include "infrastructure/dal/sqlite.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>

namespace corvo::dal {

namespace asio = boost::asio;

// True when something existed at `path` (then it and its -wal and -shm companions are made 0600);
// otherwise creates the folders and an empty file (0600).
asio::awaitable<SqlResult<bool>> ensure_database_file(std::string path);

// Opens the file without a key: true when encrypted, false when plain. An outcome that is
// neither (an unreadable file, a busy database) is an error, never "plain".
asio::awaitable<SqlResult<bool>> is_database_encrypted(std::string path, bool log_statements);

// Exports the plain database at `path` into an encrypted copy beside it and renames the copy over
// it. Any failure leaves the original file as it was and is returned.
asio::awaitable<SqlResult<void>> encrypt_existing_database(std::string path, DbKey key, bool log_statements);

}  // namespace corvo::dal
