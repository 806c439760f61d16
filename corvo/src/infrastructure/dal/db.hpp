#pragma once
// The agent database: its pools, its opening and its statement operations. Whoever opens it owns
// it and hands it to the repositories that use it.

#include "infrastructure/dal/connection.hpp"
#include "infrastructure/dal/sqlite.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace corvo::dal {

namespace asio = boost::asio;

// The pools of one opened agent database; copies share them.
class AgentDbConnection {
public:
    std::optional<PooledConnection> read;   // only with the read/write split
    std::optional<DbRetryConfig> retry;     // none: every operation runs once
    PooledConnection write;                 // the write pool, or the one pool

    const PooledConnection& read_connection() const { return read ? *read : write; }
    const PooledConnection& write_connection() const { return write; }

    // Each goes to the read pool (when there is one) for statements that only read (see
    // is_read_only_sql), to the write pool otherwise, and is run again after `retry->delay` while
    // SQLite reports a retryable code.
    asio::awaitable<SqlResult<ExecResult>> execute_statement(Statement statement) const;
    asio::awaitable<SqlResult<ExecResult>> execute_sql(std::string sql) const;
    asio::awaitable<SqlResult<std::optional<Row>>> query_first_row(Statement statement) const;
    asio::awaitable<SqlResult<std::vector<Row>>> query_rows(Statement statement) const;

    const PooledConnection& pool_for(std::string_view sql) const;

    // Closes both pools, resuming once their idle connections are closed.
    asio::awaitable<void> close_and_wait() const;
};

// SELECT, EXPLAIN or a reading PRAGMA at the start, after white space, in any letter case. A PRAGMA
// that sets a value (`= v`), one that writes (wal_checkpoint, optimize, incremental_vacuum,
// shrink_memory) and one with an argument that is not a known query (table_info(t) is one) is
// not a read.
bool is_read_only_sql(std::string_view sql);
// An error SQLite reported while executing whose extended code is in `config.retryable_codes`.
bool is_retryable_db_error(const SqlError& error, const DbRetryConfig& config);

// Opens the agent database at `path` with its pools and migrates it.
asio::awaitable<SqlResult<AgentDbConnection>> init_database(std::string path, std::string passphrase);
// One pool (15..100) on the database at `path`, no migrations.
asio::awaitable<SqlResult<PooledConnection>> init_single_connection(std::string path, std::string passphrase);

// Runs `op` up to five times (waits 100, 200, 400, 800 ms), logging each failure under `name`;
// "file is not a database" (a wrong key) ends it at once.
asio::awaitable<SqlResult<void>> run_with_named_retry(std::string name,
                                                      std::function<asio::awaitable<SqlResult<void>>()> op);

}  // namespace corvo::dal
