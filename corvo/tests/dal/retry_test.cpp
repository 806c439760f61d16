/*
 * Checks how the database connection object picks a pool for a statement and how it repeats
 * statements that fail because the database is locked. The fixture opens one or two pools on a
 * temporary keyed file, and a separate connection can take the write lock to provoke the busy
 * error. The tests then judge the retry loop by its result, its running time and the lines it
 * logs.
 */
#include "helpers.hpp"

#include "infrastructure/dal/connection.hpp"
#include "infrastructure/dal/db.hpp"

#include <gtest/gtest.h>

#include <thread>

using namespace corvo::dal;
using namespace dal_test;

namespace {

// The pools and the lock-holding connection open the same file, so they have to share this key.
const DbKey retry_key = derive_db_key("retry-test");

struct Fixture {
    TempDir dir;
    std::string path = dir.file("database.db");
    // Set before the constructor opens the pools. Members are destroyed in reverse order, so the
    // setting and the directory outlast db.
    ScopedEnv busy{"KESTO_DB_BUSY_TIMEOUT_MS", "0"};
    AgentDbConnection db;

    explicit Fixture(bool split) {
        auto w = run(create_db_pool(build_database_url(path), retry_key, 1, 1));
        EXPECT_TRUE(w);
        db.write = *w;
        if (split) {
            auto r = run(create_db_pool(build_database_url(path), retry_key, 1, 4));
            EXPECT_TRUE(r);
            db.read = *r;
        }
        db.retry = default_db_retry_config();
        auto made = run(db.execute_sql("CREATE TABLE kv(id INTEGER PRIMARY KEY, name TEXT UNIQUE NOT NULL)"));
        EXPECT_TRUE(made);
    }
    ~Fixture() { run(db.close_and_wait()); }

    // A second connection that holds the write lock.
    Connection lock_writes() {
        auto other = open_keyed(path, retry_key);
        EXPECT_TRUE(other);
        // BEGIN IMMEDIATE takes the write lock at once, where a plain BEGIN would wait for the
        // first write. It is held until COMMIT or until the connection goes away.
        EXPECT_TRUE(other->exec("PRAGMA busy_timeout = 0; BEGIN IMMEDIATE;"));
        return std::move(*other);
    }
};

Statement insert(std::string name) { return {"INSERT INTO kv(name) VALUES (?)", {std::move(name)}}; }

}  // namespace

TEST(StatementOperations, PoolChoiceByStatementPrefix) {
    Fixture split(true);
    const AgentDbConnection& db = split.db;
    EXPECT_TRUE(db.read_connection().same_pool(*db.read));
    EXPECT_TRUE(db.write_connection().same_pool(db.write));
    for (std::string_view sql : {" \n select 1", "PRAGMA user_version", "explain select 1"})
        EXPECT_TRUE(db.pool_for(sql).same_pool(*db.read)) << sql;
    // The WITH query only reads, yet it goes to the write pool because the choice rests on the
    // prefix.
    for (std::string_view sql : {"WITH a AS (SELECT 1) SELECT * FROM a", "INSERT INTO kv(name) VALUES ('a')",
                                 "UPDATE kv SET name = 'b'", "DELETE FROM kv", "PRAGMA cache_size = -4000;",
                                 "PRAGMA wal_checkpoint(TRUNCATE)"})
        EXPECT_TRUE(db.pool_for(sql).same_pool(db.write)) << sql;

    Fixture single(false);
    EXPECT_TRUE(single.db.read_connection().same_pool(single.db.write));
    EXPECT_TRUE(single.db.pool_for("SELECT 1").same_pool(single.db.write));

    // The statements land where they are sent: the read pool holds no write lock.
    auto inserted = run(split.db.execute_statement(insert("a")));
    ASSERT_TRUE(inserted);
    EXPECT_EQ(inserted->rows_affected, 1u);
    auto rows = run(split.db.query_rows({"SELECT name FROM kv WHERE id = ?", {inserted->last_insert_id}}));
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(rows->front().get_text("name"), "a");
}

// One attempt plus three retries, with 500 ms before each retry, gives the lower bound of 3 * 500
// = 1500 ms.
TEST(StatementOperations, BusyIsRetriedFourTimesWithFixedDelay) {
    Fixture f(false);
    auto& capture = log_capture();
    auto holder = f.lock_writes();
    capture.clear();
    auto start = std::chrono::steady_clock::now();
    auto result = run(f.db.execute_statement(insert("busy")));
    auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().extended_code, 5);
    EXPECT_GE(elapsed, std::chrono::milliseconds(1500));
    auto lines = capture.lines();
    // Three lines for four failures: the last failure is returned to the caller without announcing
    // another retry.
    EXPECT_EQ(count_lines(lines, "[DB] Operation failed with retryable error: "), 3u);
    for (int n = 1; n <= 3; ++n)
        EXPECT_EQ(count_lines(lines, ". Retrying " + std::to_string(n) + "/3 after 500ms"), 1u) << n;
}

TEST(StatementOperations, BusyOnceThenSuccess) {
    Fixture f(false);
    auto& capture = log_capture();
    auto holder = f.lock_writes();
    capture.clear();
    // The lock goes once the first attempt has failed; the retry 500 ms later finds it free.
    std::thread release([&] {
        capture.wait_for("[DB] Operation failed with retryable error: ", std::chrono::seconds(60));
        holder.exec("COMMIT;");
    });
    auto result = run(f.db.execute_statement(insert("later")));
    // Joined before the assertion, because a failed ASSERT returns from the test and destroying a
    // joinable thread ends the process.
    release.join();
    ASSERT_TRUE(result) << result.error().display();
    // At least one, not exactly one: the COMMIT may come after the second attempt has already
    // failed.
    EXPECT_GE(count_lines(capture.lines(), "[DB] Operation failed with retryable error: "), 1u);
}

TEST(StatementOperations, OtherErrorsAndNoRetriesRunOnce) {
    Fixture f(false);
    auto& capture = log_capture();
    ASSERT_TRUE(run(f.db.execute_statement(insert("dup"))));
    capture.clear();
    auto dup = run(f.db.execute_statement(insert("dup")));
    ASSERT_FALSE(dup);
    // 2067 is SQLite's unique-constraint code: 19 + 8 * 256. It is not a retryable code, so no
    // retry line appears.
    EXPECT_EQ(dup.error().extended_code, 2067);
    EXPECT_EQ(count_lines(capture.lines(), "retryable error"), 0u);

    // With zero retries the busy error comes back from the first attempt, again without a log
    // line.
    f.db.retry->max_retries = 0;
    auto holder = f.lock_writes();
    auto busy = run(f.db.execute_sql("INSERT INTO kv(name) VALUES ('x')"));
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().code, 5);
    EXPECT_EQ(count_lines(capture.lines(), "retryable error"), 0u);

    // Without a retry configuration the statement still runs. The holder's write lock does not
    // stop this read.
    f.db.retry.reset();
    auto first = run(f.db.query_first_row({"SELECT name FROM kv", {}}));
    ASSERT_TRUE(first);
    ASSERT_TRUE(*first);
    EXPECT_EQ((*first)->get_text("name"), "dup");
}
