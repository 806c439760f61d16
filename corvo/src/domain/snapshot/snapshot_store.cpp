#include "domain/snapshot/snapshot_store.hpp"

#include "infrastructure/dal/connection.hpp"
#include "infrastructure/dal/encryption.hpp"

#include "migration/run.hpp"

#include "corvo/base/env.hpp"
#include "corvo/base/log.hpp"
#include "corvo/base/runtime.hpp"

#include <algorithm>
#include <cctype>
#include <functional>
#include <mutex>

namespace corvo::snapshot {

namespace asio = boost::asio;

namespace {

constexpr std::uint32_t min_connections = 5;
constexpr std::uint32_t max_connections = 100;

bool statement_logging() {
    // Exactly "true"; any other text leaves it off.
    return base::env_or(base::env::db_sql_statement_logging, "false") == "true";
}

void log_statement(bool on, std::string_view sql) {
    if (on) CORVO_LOG_DEBUG("[DB] executing: {}", sql);
}

struct Cell {
    std::mutex m;
    std::optional<dal::AgentDbConnection> connection;
};

// A local static is built on the first call, and the language makes that first call thread-safe,
// so the cell does not depend on the order in which other static objects are built.
Cell& cell() {
    static Cell c;
    return c;
}

// The arguments are taken by value because the coroutine suspends while the job runs, and
// references could outlive what they point to.
asio::awaitable<dal::SqlResult<void>> execute_once(dal::PooledConnection pool, std::string sql, bool log) {
    log_statement(log, sql);
    // The job keeps its own copy of the text. Its bool carries no meaning: success is `true`, and
    // only the error is passed on.
    std::function<dal::SqlResult<bool>(dal::Connection&)> job = [sql](dal::Connection& c) -> dal::SqlResult<bool> {
        if (auto r = c.exec(sql); !r) return std::unexpected(std::move(r.error()));
        return true;
    };
    auto done = co_await pool.run(std::move(job));
    if (!done) co_return std::unexpected(std::move(done.error()));
    co_return dal::SqlResult<void>{};
}

}  // namespace

boost::asio::awaitable<dal::SqlResult<dal::AgentDbConnection>> init_snapshot_database(std::string url,
                                                                                     std::string key_material) {
    const bool log_statements = statement_logging();
    // all_of is true for an empty range, so "" is refused together with a text of blanks. The
    // unsigned char parameter matters: isspace is undefined for negative values.
    if (std::all_of(url.begin(), url.end(), [](unsigned char c) { return std::isspace(c); }))
        co_return std::unexpected(dal::SqlError::custom("Database URL must be a non-empty string"));
    const std::string normalised = dal::build_database_url(url);
    CORVO_LOG_INFO("Initializing database with URL: {}", normalised);
    auto parsed = dal::parse_database_url(normalised);
    if (!parsed) co_return std::unexpected(std::move(parsed.error()));
    const std::string path = parsed->path;
    CORVO_LOG_INFO("Database path: {}", path);

    auto existed = co_await dal::ensure_database_file(path);
    if (!existed) co_return std::unexpected(std::move(existed.error()));
    // The key material is copied into the job, which is handed to run_blocking so that the
    // derivation does not hold up the coroutine's own thread.
    auto derive = [key_material] { return dal::derive_db_key(key_material); };
    dal::DbKey key = std::move(*co_await base::run_blocking(std::move(derive)));
    CORVO_LOG_INFO("Generated database encryption key");

    // A file that was just created skips this check, having no plain content to convert. For an
    // existing one this must come before the pool, which opens the file with the key.
    if (*existed) {
        auto encrypted = co_await dal::is_database_encrypted(path, log_statements);
        if (!encrypted) co_return std::unexpected(std::move(encrypted.error()));
        if (*encrypted) {
            CORVO_LOG_INFO("Database is already encrypted");
        } else {
            CORVO_LOG_INFO("Database is not encrypted, encrypting...");
            // A failure leaves the plain file untouched and ends the opening: nothing is ever
            // written to it unencrypted.
            auto done = co_await dal::encrypt_existing_database(path, key, log_statements);
            if (!done) co_return std::unexpected(std::move(done.error()));
        }
    }

    CORVO_LOG_INFO("Creating database connection options");
    CORVO_LOG_DEBUG("[DB] Connection options: {{ url: {}, max_connections: {}, min_connections: {}, "
                    "connect_timeout: 10s, idle_timeout: 300s, max_lifetime: 1800s, sqlx_logging: {}, key: *** }}",
                    normalised, max_connections, min_connections, log_statements);
    CORVO_LOG_INFO("Connecting to database with URL: {}", url);
    auto pool = co_await dal::create_db_pool(normalised, key, min_connections, max_connections);
    if (!pool) {
        CORVO_LOG_ERROR("Failed to connect to database: {}", pool.error().display());
        co_return std::unexpected(std::move(pool.error()));
    }
    // Every failure after this point returns through here, so the pool is closed, and its closing
    // awaited, before the caller sees the error.
    auto fail = [&](dal::SqlError e) -> asio::awaitable<dal::SqlResult<dal::AgentDbConnection>> {
        co_await pool->close_and_wait();
        co_return std::unexpected(std::move(e));
    };

    CORVO_LOG_INFO("[DB] Setting database to WAL mode");
    if (auto r = co_await execute_once(*pool, "PRAGMA journal_mode=WAL;", log_statements); !r)
        co_return co_await fail(std::move(r.error()));
    CORVO_LOG_INFO("[DB] Setting database busy_timeout 5000ms");
    if (auto r = co_await execute_once(*pool, "PRAGMA busy_timeout = 5000;", log_statements); !r)
        co_return co_await fail(std::move(r.error()));

    CORVO_LOG_INFO("Running database migrations");
    std::function<dal::SqlResult<bool>(dal::Connection&)> migrate = [](dal::Connection& c) -> dal::SqlResult<bool> {
        if (auto r = migration::run_snapshot_migrations(c); !r) return std::unexpected(std::move(r.error()));
        return true;
    };
    if (auto r = co_await pool->run(std::move(migrate)); !r) co_return co_await fail(std::move(r.error()));

    dal::AgentDbConnection out;
    out.write = std::move(*pool);
    co_return out;
}

boost::asio::awaitable<dal::SqlResult<void>> init_snapshot_db_connection(std::string url, std::string key_material,
                                                                         std::optional<dal::AgentDbConnection> existing) {
    // The result is dropped on purpose: a cell that is already set is no error on this path.
    if (existing) {
        (void)store_snapshot_db_connection(std::move(*existing));
        co_return dal::SqlResult<void>{};
    }
    auto opened = co_await init_snapshot_database(std::move(url), std::move(key_material));
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    CORVO_LOG_INFO("Setting database connection in global state");
    // A copy is stored, so `opened` can still close the shared pools when the cell refuses it.
    if (!store_snapshot_db_connection(*opened)) {
        co_await opened->close_and_wait();
        co_return std::unexpected(dal::SqlError::custom("Failed to initialize database"));
    }
    co_return dal::SqlResult<void>{};
}

bool store_snapshot_db_connection(dal::AgentDbConnection connection) {
    auto& c = cell();
    // One lock covers both the test and the assignment, so of two callers at once exactly one
    // fills the cell.
    std::lock_guard lock(c.m);
    if (c.connection) return false;
    c.connection = std::move(connection);
    return true;
}

std::expected<dal::AgentDbConnection, std::string> snapshot_db_connection() {
    auto& c = cell();
    std::lock_guard lock(c.m);
    if (!c.connection) return std::unexpected(std::string("Database connection not initialized"));
    return *c.connection;
}

}  // namespace corvo::snapshot
