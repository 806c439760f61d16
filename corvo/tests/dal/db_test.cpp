/*
 * Checks how a database is opened, through the full entry point and through a single pool, and how
 * a named step is retried. The openings work on real files in a temporary directory, while the
 * retry tests use counting stubs and touch no database. Much of the behaviour is seen only in
 * captured log lines, compared by their exact text, so a changed message has to be changed here
 * too. Pools are closed explicitly before a test ends.
 */
#include "helpers.hpp"

#include "infrastructure/dal/connection.hpp"
#include "infrastructure/dal/db.hpp"

#include <boost/asio/this_coro.hpp>

#include <gtest/gtest.h>

using namespace corvo::dal;
using namespace dal_test;
namespace asio = boost::asio;

namespace {

// The first test searches the log for this text, so it must not be a word that an ordinary line
// contains.
const std::string passphrase = "db-test-passphrase";

// Each attempt is a new coroutine, so the count lives outside it, in a pointer that the attempts
// share: calls 1 and 2 fail as "attempt 1" and "attempt 2", and call 3 succeeds.
asio::awaitable<SqlResult<void>> failing_twice(std::shared_ptr<int> calls) {
    ++*calls;
    if (*calls <= 2) co_return std::unexpected(SqlError::custom("attempt " + std::to_string(*calls)));
    co_return SqlResult<void>{};
}

}  // namespace

TEST(AgentDatabase, FreshDatabaseIsEncryptedPrivateAndMigrated) {
    TempDir dir;
    std::string path = dir.file("corvo/database.db");
    auto& capture = log_capture();
    capture.clear();
    auto db = run(init_database(path, passphrase));
    ASSERT_TRUE(db) << db.error().display();
    EXPECT_FALSE(has_plain_header(path));
    EXPECT_EQ(mode_bits(path), 0600u);
    // The write-ahead log carries database pages, so it needs the same mode; it need not exist at
    // this point.
    if (fs::exists(path + "-wal")) {
        EXPECT_EQ(mode_bits(path + "-wal"), 0600u);
    }

    EXPECT_TRUE(db->retry.has_value());
    EXPECT_FALSE(db->read.has_value());
    auto tables = run(db->query_rows({"SELECT name FROM sqlite_master WHERE type = 'table' AND name = ?",
                                      {std::string("chat_turn")}}));
    ASSERT_TRUE(tables);
    EXPECT_EQ(tables->size(), 1u);
    ASSERT_TRUE(run(db->execute_statement({"INSERT INTO multi_root_path(root_path_id, root_absolute_path, created_at, "
                                           "updated_at) VALUES ('r', '/w', 1, 1)",
                                           {}})));

    // Each opening is its own; a second one sees the same file.
    auto again = run(init_database(path, passphrase));
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->write.same_pool(db->write));
    auto rows = run(again->query_rows({"SELECT root_path_id FROM multi_root_path", {}}));
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->size(), 1u);
    run(again->close_and_wait());
    run(db->close_and_wait());

    // Taken after both closings, so the search for secrets covers what closing writes too.
    auto lines = capture.lines();
    EXPECT_EQ(count_lines(lines, "[DB] legacy single pool initialized (min=15, max=100)"), 2u);
    // Two openings but one such line: only the second finds a file that is already there.
    EXPECT_EQ(count_lines(lines, "[DB] Database is already encrypted"), 1u);
    // Neither the passphrase nor the key derived from it may be logged, and the hex form would not
    // be found by searching for the passphrase.
    const std::string hex = key_hex(derive_db_key(passphrase));
    for (const auto& l : lines) {
        EXPECT_EQ(l.find(hex), std::string::npos) << l;
        EXPECT_EQ(l.find(passphrase), std::string::npos) << l;
    }
}

TEST(AgentDatabase, PlainDatabaseWithRowsEndsEncryptedWithItsRows) {
    TempDir dir;
    std::string path = dir.file("database.db");
    make_plain_database(path, 40);
    auto conn = run(init_single_connection(path, passphrase));
    ASSERT_TRUE(conn) << conn.error().display();
    std::function<SqlResult<std::optional<Row>>(Connection&)> count = [](Connection& c) {
        return c.query_first({"SELECT count(*) AS n FROM note", {}});
    };
    auto n = run(conn->run(std::move(count)));
    ASSERT_TRUE(n && *n);
    EXPECT_EQ((*n)->get_int("n"), 40);
    run(conn->close_and_wait());
    EXPECT_FALSE(has_plain_header(path));
}

TEST(AgentDatabase, ReadWriteSplitAndPoolConfigLine) {
    TempDir dir;
    ScopedEnv split("KESTO_ENABLE_DB_RW_SPLIT", " yes ");
    ScopedEnv min("KESTO_DB_READ_POOL_MIN_CONNECTIONS", "+2");
    // The leading space makes this number unreadable, so the maximum stays at its default of 100,
    // while " yes " and "+2" above are accepted.
    ScopedEnv max("KESTO_DB_READ_POOL_MAX_CONNECTIONS", " 7");
    auto& capture = log_capture();
    capture.clear();
    auto db = run(init_database(dir.file("database.db"), passphrase));
    ASSERT_TRUE(db) << db.error().display();
    auto lines = capture.lines();
    EXPECT_EQ(count_lines(lines, "[DB] pool config: rw_split=true, read_pool_min=2, read_pool_max=100, "
                                 "acquire_timeout_secs=10, busy_timeout_ms=10000"),
              1u);
    EXPECT_EQ(count_lines(lines, "[DB] write pool initialized (min=1, max=1)"), 1u);
    EXPECT_EQ(count_lines(lines, "[DB] read pool initialized (min=2, max=100)"), 1u);
    EXPECT_EQ(count_lines(lines, "[DB] Setting database connection in global state (rw_split=true)"), 1u);
    ASSERT_TRUE(db->read.has_value());
    EXPECT_FALSE(db->read_connection().same_pool(db->write_connection()));
    EXPECT_EQ(db->write.pool().options().max_connections, 1u);
    run(db->close_and_wait());
}

// A read pool of at most 0 connections is the default one, with a warning: every read timed out,
// and the start took that for a database that does not open and began a recovery.
TEST(AgentDatabase, AReadPoolOfNoConnectionIsTheDefaultOne) {
    TempDir dir;
    ScopedEnv split("KESTO_ENABLE_DB_RW_SPLIT", "1");
    // Zero is a well-formed number, so it is turned down for its value; the minimum is not set and
    // shows its default of 15.
    ScopedEnv max("KESTO_DB_READ_POOL_MAX_CONNECTIONS", "0");
    auto& capture = log_capture();
    capture.clear();
    auto db = run(init_database(dir.file("database.db"), passphrase));
    ASSERT_TRUE(db) << db.error().display();
    auto lines = capture.lines();
    EXPECT_EQ(count_lines(lines, "[DB] KESTO_DB_READ_POOL_MAX_CONNECTIONS=0 allows no connection; using 100"), 1u);
    EXPECT_EQ(count_lines(lines, "[DB] read pool initialized (min=15, max=100)"), 1u);
    ASSERT_TRUE(db->read.has_value());
    EXPECT_EQ(db->read->pool().options().max_connections, 100u);
    run(db->close_and_wait());
}

// A file that does not open with the key reads the same on every attempt: one attempt, no wait.
TEST(AgentDatabase, NamedRetryGivesUpAtOnceOnAFileThatIsNotADatabase) {
    auto& capture = log_capture();
    capture.clear();
    auto calls = std::make_shared<int>(0);
    std::function<asio::awaitable<SqlResult<void>>()> op = [calls]() -> asio::awaitable<SqlResult<void>> {
        ++*calls;
        // Code 26 is SQLITE_NOTADB; the custom errors of the test below are retried, this one is
        // not.
        co_return std::unexpected(SqlError{SqlError::Kind::engine, 26, 26, "file is not a database"});
    };
    auto result = run(run_with_named_retry("Running migrations", std::move(op)));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, 26);
    EXPECT_EQ(*calls, 1);
    EXPECT_EQ(count_lines(capture.lines(), "[DB] Retrying in"), 0u);
    EXPECT_EQ(count_lines(capture.lines(), "[DB] Running migrations failed after 1 attempts: "), 1u);
}

TEST(AgentDatabase, NamedRetryLines) {
    auto& capture = log_capture();
    capture.clear();
    auto calls = std::make_shared<int>(0);
    // A coroutine runs once, so the retry is given a function that makes a new one for each
    // attempt.
    std::function<asio::awaitable<SqlResult<void>>()> op = [calls]() { return failing_twice(calls); };
    auto start = std::chrono::steady_clock::now();
    auto result = run(run_with_named_retry("Running migrations", std::move(op)));
    ASSERT_TRUE(result);
    EXPECT_EQ(*calls, 3);
    // 100 ms and 200 ms of waiting; only the lower bound is checked, since a busy machine may take
    // longer.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    const std::vector<std::string> expected = {
        "[DB] Running migrations failed on attempt 1/5: Custom Error: attempt 1",
        "[DB] Retrying in 100ms",
        "[DB] Running migrations failed on attempt 2/5: Custom Error: attempt 2",
        "[DB] Retrying in 200ms",
        "[DB] Running migrations succeeded on attempt 3",
    };
    // The whole capture is compared, so any other line logged since the clear fails the test.
    EXPECT_EQ(capture.lines(), expected);
}
