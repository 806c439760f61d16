#include "infrastructure/dal/connection.hpp"

#include "infrastructure/dal/sqlite_tuning.hpp"

#include "corvo/base/encoding.hpp"
#include "corvo/base/env.hpp"
#include "corvo/base/log.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <boost/url/encode.hpp>
#include <boost/url/parse_query.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include <sqlite3.h>

#include <algorithm>
#include <climits>
#include <mutex>
#include <optional>

namespace corvo::dal {

std::string build_database_url(std::string_view path) {
    std::string url;
    if (path.starts_with("sqlite://")) url = path;
    else url = "sqlite://" + boost::urls::encode(path, boost::urls::unreserved_chars);
    if (url.find("?mode=") == std::string::npos) url += "?mode=rwc";
    return url;
}

SqlResult<DatabaseUrl> parse_database_url(std::string_view url) {
    auto bad = [&](std::string_view why) {
        return std::unexpected(SqlError::pool("error with configuration: " + std::string(why)));
    };
    if (!url.starts_with("sqlite://")) return bad("the database URL does not start with sqlite://");
    std::string_view rest = url.substr(9);
    std::string_view query;
    if (auto q = rest.find('?'); q != std::string_view::npos) {
        query = rest.substr(q + 1);
        rest = rest.substr(0, q);
    }
    auto encoded_path = boost::urls::make_pct_string_view(rest);
    if (!encoded_path) return bad("broken percent-encoding");
    DatabaseUrl out;
    out.path = encoded_path->decode();
    if (out.path.empty()) return bad("the database URL names no file");
    std::string mode = "rwc";
    auto params = boost::urls::parse_query(query);
    if (!params) return bad("broken query");
    for (auto param : *params)
        if (param.key.decode() == "mode") mode = param.value.decode();
    // Pooled connections skip SQLite's per-connection mutex: a connection belongs to one pool
    // entry, idle or leased, and a lease hands it to one blocking job at a time, awaited before
    // the next (see pool.hpp).
    int flags = SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_URI;
    if (mode == "rwc") flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    else if (mode == "rw") flags |= SQLITE_OPEN_READWRITE;
    else if (mode == "ro") flags |= SQLITE_OPEN_READONLY;
    else if (mode == "memory") flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_MEMORY;
    else return bad("unknown mode " + mode);
    out.open_flags = flags;
    return out;
}

DbRetryConfig default_db_retry_config() { return DbRetryConfig{}; }

int busy_timeout_ms() {
    const std::uint32_t ms = base::env_u32(base::read_env_var(base::env::db_busy_timeout_ms)).value_or(10000);
    return static_cast<int>(std::min<std::uint32_t>(ms, INT_MAX));
}

asio::awaitable<SqlResult<void>> execute_with_retry(Connection& conn, std::string sql) {
    constexpr int attempts = 5;
    auto ex = co_await asio::this_coro::executor;
    SqlError last;
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        Connection* c = &conn;
        auto job = [c, &sql]() { return c->exec(sql); };
        auto done = co_await base::run_blocking(std::move(job));
        if (*done) {
            if (attempt > 1) CORVO_LOG_INFO("[DB] SQL execution succeeded on attempt {}", attempt);
            co_return SqlResult<void>{};
        }
        last = std::move(done->error());
        CORVO_LOG_WARN("[DB] SQL execution failed on attempt {}/{}: {}", attempt, attempts, last.display());
        // Another attempt would read the same bytes with the same key.
        if (last.kind == SqlError::Kind::engine && last.code == SQLITE_NOTADB) {
            CORVO_LOG_ERROR("[DB] SQL execution failed after {} attempts: {}", attempt, last.display());
            co_return std::unexpected(std::move(last));
        }
        if (attempt < attempts) {
            auto wait = 100 << (attempt - 1);
            CORVO_LOG_INFO("[DB] Retrying in {}ms", wait);
            asio::steady_timer timer(ex, std::chrono::milliseconds(wait));
            co_await timer.async_wait(asio::use_awaitable);
        }
    }
    CORVO_LOG_ERROR("[DB] SQL execution failed after {} attempts: {}", attempts, last.display());
    co_return std::unexpected(std::move(last));
}

asio::awaitable<SqlResult<void>> prepare_connection(Connection& conn, DbKey key) {
    Connection* c = &conn;
    auto apply = [c, key]() { return c->apply_key(key); };
    auto keyed = co_await base::run_blocking(std::move(apply));
    if (!*keyed) co_return std::move(*keyed);

    // A plain SQLite would take the key silently and write the file in the clear.
    auto probe = [c]() { return c->query_first({"PRAGMA cipher_version;", {}}); };
    auto version = co_await base::run_blocking(std::move(probe));
    if (!*version) co_return std::unexpected(std::move(version->error()));
    if (!**version)
        co_return std::unexpected(SqlError::custom("SQLCipher is not available: PRAGMA cipher_version gave no row"));

    std::string synchronous_sql = "PRAGMA synchronous = NORMAL;";
    auto synchronous = co_await execute_with_retry(conn, std::move(synchronous_sql));
    if (!synchronous) co_return synchronous;
    std::string journal_sql = "PRAGMA journal_mode=WAL;";
    auto journal = co_await execute_with_retry(conn, std::move(journal_sql));
    if (!journal) co_return journal;
    auto busy_ms = busy_timeout_ms();
    std::string busy_sql = "PRAGMA busy_timeout = " + std::to_string(busy_ms) + ";";
    auto busy = co_await execute_with_retry(conn, std::move(busy_sql));
    if (!busy) co_return busy;
    CORVO_LOG_INFO("[DB] new connection connected");
    co_return SqlResult<void>{};
}

namespace {

struct FirstConnectError {
    std::mutex m;
    std::optional<std::string> text;
};

asio::awaitable<SqlResult<Connection>> open_prepared_connection(DatabaseUrl url, DbKey key,
                                                                std::shared_ptr<FirstConnectError> first) {
    auto open = [url]() { return Connection::open_with_flags(url.path, url.open_flags); };
    auto opened = co_await base::run_blocking(std::move(open));
    if (!*opened) co_return std::unexpected(std::move(opened->error()));
    Connection conn = std::move(**opened);
    auto prepared = co_await prepare_connection(conn, std::move(key));
    if (!prepared) {
        {
            std::lock_guard lock(first->m);
            if (!first->text) first->text = prepared.error().display();
        }
        // Closed before anyone may move the files away.
        Connection* c = &conn;
        auto close = [c]() {
            c->close();
            return true;
        };
        co_await base::run_blocking(std::move(close));
        co_return std::unexpected(std::move(prepared.error()));
    }
    co_return std::move(conn);
}

}  // namespace

asio::awaitable<SqlResult<PooledConnection>> create_db_pool(std::string url, DbKey key, std::uint32_t min,
                                                            std::uint32_t max) {
    auto first = std::make_shared<FirstConnectError>();
    auto parsed = parse_database_url(url);
    if (!parsed) co_return std::unexpected(std::move(parsed.error()));

    PoolOptions options;
    options.min_connections = min;
    options.max_connections = max;
    options.acquire_timeout =
        std::chrono::seconds(base::env_u32(base::read_env_var(base::env::db_pool_acquire_timeout_secs)).value_or(10));
    ConnectFn connect = [target = *parsed, key, first]() { return open_prepared_connection(target, key, first); };
    CheckoutHook hook = [](Connection& conn, std::uint64_t& state) { return apply_connection_tuning(conn, state); };
    auto pool = std::make_shared<DbPool>(options, std::move(connect), std::move(hook));

    auto lease = co_await pool->acquire();
    if (!lease) {
        std::string text = lease.error().display();
        {
            std::lock_guard lock(first->m);
            if (first->text) text += ", root cause: " + *first->text;
        }
        co_await pool->close_and_wait();
        co_return std::unexpected(SqlError::pool(std::move(text)));
    }
    co_return PooledConnection(std::move(pool));
}

}  // namespace corvo::dal
