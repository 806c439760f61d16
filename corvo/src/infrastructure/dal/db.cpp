#include "infrastructure/dal/db.hpp"

#include "infrastructure/dal/encryption.hpp"

#include "migration/run.hpp"

#include "corvo/base/env.hpp"
#include "corvo/base/log.hpp"
#include "corvo/base/runtime.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sqlite3.h>


namespace corvo::dal {
namespace {

bool sql_statement_logging() {
    // Compared exactly: only "true" switches it on.
    auto v = base::read_env_var(base::env::db_sql_statement_logging);
    return v && *v == "true";
}

struct PoolConfig {
    bool rw_split = false;
    std::uint32_t read_min = 15;
    std::uint32_t read_max = 100;
};

PoolConfig read_pool_config() {
    PoolConfig c;
    c.rw_split = base::env_switch_is_on(base::read_env_var(base::env::enable_db_rw_split));
    c.read_min = base::env_u32(base::read_env_var(base::env::db_read_pool_min_connections)).value_or(15);
    c.read_max = base::env_u32(base::read_env_var(base::env::db_read_pool_max_connections)).value_or(100);
    // A pool of no connection serves no read: every first read timed out, and the start took that
    // for a database that does not open.
    if (c.read_max == 0) {
        CORVO_LOG_WARN("[DB] KESTO_DB_READ_POOL_MAX_CONNECTIONS=0 allows no connection; using 100");
        c.read_max = 100;
    }
    return c;
}

// Steps shared by both openings: the file, the key and the encryption of a plain file.
asio::awaitable<SqlResult<DbKey>> prepare_database_file(std::string path, std::string passphrase,
                                                        bool log_key_line) {
    bool log_statements = sql_statement_logging();
    std::string file = path;
    auto existed = co_await ensure_database_file(std::move(file));
    if (!existed) co_return std::unexpected(std::move(existed.error()));
    auto derive = [passphrase]() { return derive_db_key(passphrase); };
    auto derived = co_await base::run_blocking(std::move(derive));
    DbKey key = std::move(*derived);
    if (log_key_line) CORVO_LOG_DEBUG("[DB] Generated database encryption key");
    if (*existed) {
        std::string probe_path = path;
        auto encrypted = co_await is_database_encrypted(std::move(probe_path), log_statements);
        if (!encrypted) co_return std::unexpected(std::move(encrypted.error()));
        if (*encrypted) {
            CORVO_LOG_INFO("[DB] Database is already encrypted");
        } else {
            CORVO_LOG_INFO("[DB] Database is not encrypted, encrypting...");
            std::string export_path = path;
            auto done = co_await encrypt_existing_database(std::move(export_path), key, log_statements);
            if (!done) co_return std::unexpected(std::move(done.error()));
        }
    }
    co_return key;
}

asio::awaitable<SqlResult<void>> run_migrations_once(PooledConnection pool) {
    std::function<SqlResult<void>(Connection&)> job = [](Connection& c) {
        return corvo::migration::run_agent_migrations(c);
    };
    co_return co_await pool.run(std::move(job));
}

SqlError as_custom(const SqlError& pool_error) { return SqlError::custom(pool_error.message); }

}  // namespace

asio::awaitable<SqlResult<void>> run_with_named_retry(std::string name,
                                                      std::function<asio::awaitable<SqlResult<void>>()> op) {
    constexpr int attempts = 5;
    auto ex = co_await asio::this_coro::executor;
    SqlError last;
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        auto result = co_await op();
        if (result) {
            if (attempt > 1) CORVO_LOG_INFO("[DB] {} succeeded on attempt {}", name, attempt);
            co_return result;
        }
        last = std::move(result.error());
        CORVO_LOG_WARN("[DB] {} failed on attempt {}/{}: {}", name, attempt, attempts, last.display());
        // Another attempt would read the same bytes with the same key.
        if (last.kind == SqlError::Kind::engine && last.code == SQLITE_NOTADB) {
            CORVO_LOG_ERROR("[DB] {} failed after {} attempts: {}", name, attempt, last.display());
            co_return std::unexpected(std::move(last));
        }
        if (attempt < attempts) {
            auto wait = 100 << (attempt - 1);
            CORVO_LOG_INFO("[DB] Retrying in {}ms", wait);
            asio::steady_timer timer(ex, std::chrono::milliseconds(wait));
            co_await timer.async_wait(asio::use_awaitable);
        }
    }
    CORVO_LOG_ERROR("[DB] {} failed after {} attempts: {}", name, attempts, last.display());
    co_return std::unexpected(std::move(last));
}

asio::awaitable<SqlResult<AgentDbConnection>> init_database(std::string path, std::string passphrase) {
    std::string url = build_database_url(path);
    CORVO_LOG_INFO("[DB] Initializing database with URL: {}", url);
    auto key = co_await prepare_database_file(path, passphrase, true);
    if (!key) co_return std::unexpected(std::move(key.error()));

    CORVO_LOG_INFO("[DB] Creating read-write database connection pools");
    PoolConfig config = read_pool_config();
    auto acquire_secs = base::env_u32(base::read_env_var(base::env::db_pool_acquire_timeout_secs)).value_or(10);
    auto busy_ms = busy_timeout_ms();
    CORVO_LOG_INFO("[DB] pool config: rw_split={}, read_pool_min={}, read_pool_max={}, acquire_timeout_secs={}, "
                   "busy_timeout_ms={}",
                   config.rw_split, config.read_min, config.read_max, acquire_secs, busy_ms);

    PooledConnection write;
    std::optional<PooledConnection> read;
    if (config.rw_split) {
        std::string w_url = url;
        auto w = co_await create_db_pool(std::move(w_url), *key, 1, 1);
        if (!w) co_return std::unexpected(as_custom(w.error()));
        CORVO_LOG_INFO("[DB] write pool initialized (min={}, max={})", 1, 1);
        std::string r_url = url;
        auto r = co_await create_db_pool(std::move(r_url), *key, config.read_min, config.read_max);
        if (!r) {
            co_await w->close_and_wait();
            co_return std::unexpected(as_custom(r.error()));
        }
        CORVO_LOG_INFO("[DB] read pool initialized (min={}, max={})", config.read_min, config.read_max);
        write = std::move(*w);
        read = std::move(*r);
    } else {
        std::string s_url = url;
        auto single = co_await create_db_pool(std::move(s_url), *key, 15, 100);
        if (!single) co_return std::unexpected(as_custom(single.error()));
        CORVO_LOG_INFO("[DB] legacy single pool initialized (min={}, max={})", 15, 100);
        write = std::move(*single);
    }

    CORVO_LOG_INFO("[DB] Running database migrations");
    std::function<asio::awaitable<SqlResult<void>>()> migrate = [write]() { return run_migrations_once(write); };
    std::string name = "Running migrations";
    auto migrated = co_await run_with_named_retry(std::move(name), std::move(migrate));
    if (!migrated) {
        CORVO_LOG_ERROR("[DB] Failed to run migrations, closing connections");
        co_await write.close_and_wait();
        if (read) co_await read->close_and_wait();
        co_return std::unexpected(std::move(migrated.error()));
    }

    bool rw_split = base::env_switch_is_on(base::read_env_var(base::env::enable_db_rw_split));
    CORVO_LOG_INFO("[DB] Setting database connection in global state (rw_split={})", rw_split);
    AgentDbConnection conn;
    if (rw_split && read) conn.read = read;
    conn.write = write;
    conn.retry = default_db_retry_config();
    // When the split was read as on but is now off (or the reverse), the pool not kept is closed.
    if (read && !conn.read) read->close();
    co_return conn;
}

asio::awaitable<SqlResult<PooledConnection>> init_single_connection(std::string path, std::string passphrase) {
    std::string url = build_database_url(path);
    CORVO_LOG_INFO("[DB] Initializing single database connection with URL: {}", url);
    auto key = co_await prepare_database_file(path, passphrase, false);
    if (!key) co_return std::unexpected(std::move(key.error()));
    auto pool = co_await create_db_pool(std::move(url), std::move(*key), 15, 100);
    if (!pool) co_return std::unexpected(as_custom(pool.error()));
    co_return std::move(*pool);
}

}  // namespace corvo::dal
