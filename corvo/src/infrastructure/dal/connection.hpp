#pragma once
// Settings shared by every opening of the agent database (key text, URL, busy-retry settings) and
// the keyed connection pools.

#include "infrastructure/dal/db_key.hpp"
#include "infrastructure/dal/pool.hpp"
#include "infrastructure/dal/sqlite.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

namespace corvo::dal {

namespace asio = boost::asio;

// "sqlite://" + the path with every character but the unreserved ones percent-encoded (unless it
// is a URL already) + "?mode=rwc" (unless a mode is given).
std::string build_database_url(std::string_view path);

// The file path (percent-decoded) and the open mode of such a URL.
struct DatabaseUrl {
    std::string path;
    int open_flags = 0;  // sqlite3_open_v2 flags for the URL's mode, without SQLite's connection mutex
};
SqlResult<DatabaseUrl> parse_database_url(std::string_view url);

struct DbRetryConfig {
    std::chrono::milliseconds delay{500};
    std::set<std::string> retryable_codes{"5", "517"};
    std::uint32_t max_retries = 3;
};
DbRetryConfig default_db_retry_config();

// How long a connection waits on another connection's lock before SQLite reports the database
// busy: `KESTO_DB_BUSY_TIMEOUT_MS` (10000), read again at each call; at most INT_MAX, the most
// SQLite takes.
int busy_timeout_ms();

// Runs one statement on `conn` with up to five attempts, waiting 100, 200, 400 and 800 ms.
asio::awaitable<SqlResult<void>> execute_with_retry(Connection& conn, std::string sql);

// The statements every new connection runs: key, synchronous mode, journal mode, busy time-out.
// Refuses a build without SQLCipher.
asio::awaitable<SqlResult<void>> prepare_connection(Connection& conn, DbKey key);

// A pool of keyed connections to the database at `url`; its first connection is open when this
// returns. The error text carries ", root cause: " and the first failed preparation when there
// was one.
asio::awaitable<SqlResult<PooledConnection>> create_db_pool(std::string url, DbKey key, std::uint32_t min,
                                                            std::uint32_t max);

}  // namespace corvo::dal
