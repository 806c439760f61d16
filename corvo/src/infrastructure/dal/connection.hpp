#pragma once
// Settings shared by every opening of the agent database (key text, URL, busy-retry settings) and
// the keyed connection pools.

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

// The salt used when CORVO_DB_KEY_SALT is unset or not 32 hexadecimal digits.
inline constexpr std::string_view default_db_key_salt_hex = "9c4e1f0b7a2d63e85b10c4f7d29a6e31";
// The passphrase used when CORVO_DB_KEY_MATERIAL is unset.
inline constexpr std::string_view default_db_key_material = "corvo-agent-db-key-material-v1";

// SQLCipher's raw-key text for `passphrase`: PBKDF2-HMAC-SHA256 (the configured 16-byte salt,
// 100000 iterations, 32 bytes) as "x'<64 lower-case hex digits>'" in double quotes.
std::string derive_db_key(std::string_view passphrase);

// The passphrase of the agent and snapshot database keys (CORVO_DB_KEY_MATERIAL).
std::string database_key_material();

// True for exactly the 69-character raw-key form derive_db_key produces.
bool is_valid_key_text(std::string_view key);

// "sqlite://" + the percent-encoded path (unless it is one already) + "?mode=rwc" (unless a mode
// is given).
std::string build_database_url(std::string_view path);

struct DatabaseUrl {
    std::string path;
    int open_flags = 0;  // sqlite3_open_v2 flags for the URL's mode
};
SqlResult<DatabaseUrl> parse_database_url(std::string_view url);

struct DbRetryConfig {
    std::chrono::milliseconds delay{500};
    std::set<std::string> retryable_codes{"5", "517"};
    std::uint32_t max_retries = 3;
};
DbRetryConfig default_db_retry_config();

// Runs one statement on `conn` with up to five attempts, waiting 100, 200, 400 and 800 ms.
asio::awaitable<SqlResult<void>> execute_with_retry(Connection& conn, std::string sql);

// The statements every new connection runs: key, synchronous mode, journal mode, busy time-out.
// Refuses a build without SQLCipher.
asio::awaitable<SqlResult<void>> prepare_connection(Connection& conn, std::string key);

// A pool of keyed connections to the database at `url`; its first connection is open when this
// returns. The error text carries ", root cause: " and the first failed preparation when there
// was one.
asio::awaitable<SqlResult<PooledConnection>> create_db_pool(std::string url, std::string key, std::uint32_t min,
                                                            std::uint32_t max);

}  // namespace corvo::dal
