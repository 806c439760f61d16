/*
 * Runs the SQL of AgentDbConnection: the statement text decides the pool and the kind of lease,
 * and the operation is repeated while its failure counts as retryable. Pool and lease both rest on
 * is_read_only_sql, so they cannot disagree about one statement. The entry points wrap their work
 * in a std::function and pass it to run_with_busy_retry. Those that take a Statement then report
 * it with its duration to the SQL log; execute_sql does not.
 */
#include "infrastructure/dal/db.hpp"

#include "infrastructure/dal/sql_log.hpp"

#include "corvo/base/log.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

namespace corvo::dal {
namespace {

// Recognises white space at byte `i` of UTF-8 text and sets `len` to the bytes it takes, so the
// caller can step over it whole. For example, the bytes c2 a0 (a no-break space) give true with
// `len` 2. `i` must be inside `s`.
bool is_unicode_space(std::string_view s, std::size_t i, std::size_t& len) {
    auto c = static_cast<unsigned char>(s[i]);
    len = 1;
    if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return true;
    // Reads 0 past the end, which matches none of the continuation bytes below, so a sequence cut
    // off by the end of the text is not taken for a space.
    auto at = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
    if (c == 0xc2 && (at(1) == 0x85 || at(1) == 0xa0)) return len = 2, true;
    if (c == 0xe1 && at(1) == 0x9a && at(2) == 0x80) return len = 3, true;
    if (c == 0xe2 && at(1) == 0x80 && ((at(2) >= 0x80 && at(2) <= 0x8a) || at(2) == 0xa8 || at(2) == 0xa9 || at(2) == 0xaf))
        return len = 3, true;
    if (c == 0xe2 && at(1) == 0x81 && at(2) == 0x9f) return len = 3, true;
    if (c == 0xe3 && at(1) == 0x80 && at(2) == 0x80) return len = 3, true;
    return false;
}

double elapsed_ms(std::chrono::steady_clock::time_point start) {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    return static_cast<double>(us.count()) / 1000.0;
}

// One operation on the chosen pool, run again while it fails with a retryable error.
template <class R>
asio::awaitable<SqlResult<R>> run_with_busy_retry(PooledConnection pool, std::optional<DbRetryConfig> retry,
                                                  std::function<SqlResult<R>(Connection&)> op, LeaseFor use) {
    if (!retry) {
        // pool.run is given the operation by move, so it gets a copy of its own; the loop below
        // does the same because `op` must survive for the next attempt.
        auto once = op;
        co_return co_await pool.run(std::move(once), use);
    }
    auto ex = co_await asio::this_coro::executor;
    std::uint32_t counter = 0;
    for (;;) {
        auto attempt = op;
        auto result = co_await pool.run(std::move(attempt), use);
        // The counter holds the repeats already made, not the attempts: with max_retries 3 the
        // operation runs at most four times, and the last error is returned as it came.
        if (result || !is_retryable_db_error(result.error(), *retry) || counter >= retry->max_retries) co_return result;
        ++counter;
        CORVO_LOG_WARN("[DB] Operation failed with retryable error: {}. Retrying {}/{} after {}ms",
                       result.error().display(), counter, retry->max_retries, retry->delay.count());
        // The wait suspends the coroutine instead of blocking its thread, and the delay is the
        // same before each repeat.
        asio::steady_timer timer(ex, retry->delay);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

}  // namespace

namespace {

bool is_ascii_space(char c) { return c == ' ' || (c >= 0x09 && c <= 0x0d); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// `text` is what follows the PRAGMA keyword.
bool is_reading_pragma(std::string_view text) {
    // These do work on the database even when written without an argument, so the checks for "="
    // and "(" further down would let them through as reads.
    static constexpr std::string_view writing[] = {"wal_checkpoint", "optimize", "incremental_vacuum",
                                                   "shrink_memory"};
    static constexpr std::string_view queries_with_argument[] = {
        "table_info",       "table_xinfo", "table_list",      "index_info",       "index_xinfo",
        "index_list",       "foreign_key_list", "foreign_key_check", "integrity_check", "quick_check"};
    std::size_t i = 0;
    while (i < text.size() && is_ascii_space(text[i])) ++i;
    std::string name;
    for (; i < text.size(); ++i) {
        char c = lower(text[i]);
        if (c == '.') {
            name.clear();  // a schema name: the pragma's own name follows
            continue;
        }
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) break;
        name += c;
    }
    while (i < text.size() && is_ascii_space(text[i])) ++i;
    for (auto w : writing)
        if (name == w) return false;
    // "user_version = 5" is a write, while a bare "user_version" reaches the end and counts as a
    // read.
    if (i < text.size() && text[i] == '=') return false;
    if (i < text.size() && text[i] == '(') {
        for (auto q : queries_with_argument)
            if (name == q) return true;
        return false;
    }
    return true;
}

}  // namespace

// Judges by the first keyword alone. Whatever does not open with one of the three known words,
// such as WITH or an SQL comment, counts as a write even if it only reads.
bool is_read_only_sql(std::string_view sql) {
    std::size_t i = 0, len = 0;
    while (i < sql.size() && is_unicode_space(sql, i, len)) i += len;
    // Seven characters are enough for the longest keyword, EXPLAIN, so a long statement is not
    // copied just to be classified.
    std::string head;
    for (std::size_t k = i; k < sql.size() && head.size() < 7; ++k) {
        char c = sql[k];
        head += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    }
    if (head.starts_with("PRAGMA")) return is_reading_pragma(sql.substr(i + 6));
    return head.starts_with("SELECT") || head.starts_with("EXPLAIN");
}

bool is_retryable_db_error(const SqlError& error, const DbRetryConfig& config) {
    if (error.kind != SqlError::Kind::engine) return false;
    // The extended code is compared as decimal text and must match exactly: listing "5"
    // (SQLITE_BUSY) does not cover 517 (SQLITE_BUSY_SNAPSHOT), which needs its own entry.
    return config.retryable_codes.contains(std::to_string(error.extended_code));
}

const PooledConnection& AgentDbConnection::pool_for(std::string_view sql) const {
    // Without a read pool, reads share the write pool.
    if (read && is_read_only_sql(sql)) return *read;
    return write;
}

namespace {

LeaseFor lease_for(std::string_view sql) { return is_read_only_sql(sql) ? LeaseFor::any : LeaseFor::write; }

}  // namespace

asio::awaitable<void> AgentDbConnection::close_and_wait() const {
    // The write pool starts closing only after the read pool has finished.
    if (read) co_await read->close_and_wait();
    co_await write.close_and_wait();
}

asio::awaitable<SqlResult<ExecResult>> AgentDbConnection::execute_statement(Statement statement) const {
    auto start = std::chrono::steady_clock::now();
    const PooledConnection& pool = pool_for(statement.sql);
    // Capturing by reference works because `statement` is a by-value parameter: it lives in this
    // coroutine's frame until the awaited run, repeats included, is over.
    std::function<SqlResult<ExecResult>(Connection&)> op = [&statement](Connection& c) { return c.execute(statement); };
    auto result = co_await run_with_busy_retry(pool, retry, std::move(op), lease_for(statement.sql));
    // Reached on failure as well, and once however many attempts were made. The time covers
    // waiting for a connection and the retry delays, not just the execution.
    record_sql_statement(statement, elapsed_ms(start));
    co_return result;
}

asio::awaitable<SqlResult<ExecResult>> AgentDbConnection::execute_sql(std::string sql) const {
    const PooledConnection& pool = pool_for(sql);
    std::function<SqlResult<ExecResult>(Connection&)> op = [&sql](Connection& c) -> SqlResult<ExecResult> {
        auto done = c.exec(sql);
        if (!done) return std::unexpected(std::move(done.error()));
        // Both values belong to the connection, so they are read inside the operation, while it
        // still holds the connection that ran the text.
        return ExecResult{static_cast<std::uint64_t>(c.changes()), c.last_insert_rowid()};
    };
    co_return co_await run_with_busy_retry(pool, retry, std::move(op), lease_for(sql));
}

asio::awaitable<SqlResult<std::optional<Row>>> AgentDbConnection::query_first_row(Statement statement) const {
    auto start = std::chrono::steady_clock::now();
    const PooledConnection& pool = pool_for(statement.sql);
    std::function<SqlResult<std::optional<Row>>(Connection&)> op = [&statement](Connection& c) {
        return c.query_first(statement);
    };
    auto result = co_await run_with_busy_retry(pool, retry, std::move(op), lease_for(statement.sql));
    record_sql_statement(statement, elapsed_ms(start));
    co_return result;
}

asio::awaitable<SqlResult<std::vector<Row>>> AgentDbConnection::query_rows(Statement statement) const {
    auto start = std::chrono::steady_clock::now();
    const PooledConnection& pool = pool_for(statement.sql);
    std::function<SqlResult<std::vector<Row>>(Connection&)> op = [&statement](Connection& c) { return c.query(statement); };
    auto result = co_await run_with_busy_retry(pool, retry, std::move(op), lease_for(statement.sql));
    record_sql_statement(statement, elapsed_ms(start));
    co_return result;
}

}  // namespace corvo::dal
