#include "infrastructure/dal/sqlite.hpp"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

namespace {

struct Db {
    sqlite3* handle = nullptr;
    explicit Db(const std::filesystem::path& path) {
        sqlite3_open_v2(path.c_str(), &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    }
    ~Db() { sqlite3_close(handle); }
    int exec(const char* sql) { return sqlite3_exec(handle, sql, nullptr, nullptr, nullptr); }
};

}  // namespace

// A writer that meets a held write lock waits in short steps, not in whole seconds: without a
// sub-second sleep SQLite's busy handler sleeps one second at a time.
TEST(BusyWait, AWriterBehindAShortLockWaitsLessThanASecond) {
    auto dir = std::filesystem::temp_directory_path() / ("corvo-busy-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    {
        Db holder(dir / "db.sqlite");
        Db writer(dir / "db.sqlite");
        ASSERT_EQ(holder.exec("PRAGMA journal_mode=WAL; CREATE TABLE t(x)"), SQLITE_OK);
        sqlite3_busy_timeout(writer.handle, 10000);
        ASSERT_EQ(holder.exec("BEGIN IMMEDIATE; INSERT INTO t VALUES (1)"), SQLITE_OK);
        std::jthread release([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            holder.exec("COMMIT");
        });
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(writer.exec("INSERT INTO t VALUES (2)"), SQLITE_OK);
        auto waited = std::chrono::steady_clock::now() - start;
        EXPECT_LT(waited, std::chrono::milliseconds(1000));
    }
    std::filesystem::remove_all(dir);
}

// Two connections of this process to one file: a writer behind the other's write transaction
// waits for its end on the process's own turn, woken when it commits, and never meets SQLite's
// lock (whose busy handler sleeps milliseconds at a time); a reader goes on meanwhile.
TEST(BusyWait, WritersOfOneProcessTakeTurnsWithoutSQLitesBusyHandler) {
    using corvo::dal::Connection;
    using corvo::dal::Statement;
    auto dir = std::filesystem::temp_directory_path() / ("corvo-turns-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    {
        const std::string path = (dir / "db.sqlite").string();
        auto holder = Connection::open(path);
        auto writer = Connection::open(path);
        auto reader = Connection::open(path);
        ASSERT_TRUE(holder && writer && reader);
        ASSERT_TRUE(holder->exec("PRAGMA journal_mode=WAL; CREATE TABLE t(x)"));
        static std::atomic<int> busy_calls = 0;
        sqlite3_busy_handler(
            writer->raw(),
            [](void*, int) -> int {
                ++busy_calls;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                return 1;
            },
            nullptr);

        ASSERT_TRUE(holder->exec("BEGIN IMMEDIATE"));
        ASSERT_TRUE(holder->execute(Statement{"INSERT INTO t VALUES (1)", {}}));
        auto before = reader->query_first(Statement{"SELECT count(*) AS n FROM t", {}});
        ASSERT_TRUE(before && *before);
        EXPECT_EQ((*before)->get_int("n"), 0);
        std::jthread commit([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            EXPECT_TRUE(holder->exec("COMMIT"));
        });
        EXPECT_TRUE(writer->execute(Statement{"INSERT INTO t VALUES (2)", {}}));
        commit.join();
        EXPECT_EQ(busy_calls.load(), 0);
        auto after = reader->query_first(Statement{"SELECT count(*) AS n FROM t", {}});
        ASSERT_TRUE(after && *after);
        EXPECT_EQ((*after)->get_int("n"), 2);
        // Both turns were given back: the next write of either needs no wait.
        EXPECT_TRUE(holder->execute(Statement{"INSERT INTO t VALUES (3)", {}}));
        EXPECT_TRUE(writer->exec("BEGIN IMMEDIATE; INSERT INTO t VALUES (4); COMMIT"));
        EXPECT_EQ(busy_calls.load(), 0);
    }
    std::filesystem::remove_all(dir);
}

// A writer of state kept behind the work (a checkpoint) lets every foreground writer that waits
// for the file's turn go first, whichever came first; both get their turn.
TEST(BusyWait, ForegroundWritersGoBeforeBackgroundWriters) {
    using corvo::dal::BackgroundWrites;
    using corvo::dal::Connection;
    using corvo::dal::Statement;
    auto dir = std::filesystem::temp_directory_path() / ("corvo-first-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    {
        const std::string path = (dir / "db.sqlite").string();
        auto holder = Connection::open(path);
        auto background = Connection::open(path);
        auto foreground = Connection::open(path);
        ASSERT_TRUE(holder && background && foreground);
        ASSERT_TRUE(holder->exec("PRAGMA journal_mode=WAL; CREATE TABLE t(who TEXT)"));
        ASSERT_TRUE(holder->exec("BEGIN IMMEDIATE"));
        std::atomic<int> started = 0;
        std::jthread behind([&] {
            BackgroundWrites scope;
            ++started;
            EXPECT_TRUE(background->execute(Statement{"INSERT INTO t VALUES ('background')", {}}));
        });
        // The background writer waits first.
        while (started.load() < 1) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::jthread ahead([&] {
            ++started;
            EXPECT_TRUE(foreground->execute(Statement{"INSERT INTO t VALUES ('foreground')", {}}));
        });
        while (started.load() < 2) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ASSERT_TRUE(holder->exec("COMMIT"));
        behind.join();
        ahead.join();
        auto rows = holder->query(Statement{"SELECT who FROM t ORDER BY rowid", {}});
        ASSERT_TRUE(rows);
        ASSERT_EQ(rows->size(), 2u);
        EXPECT_EQ((*rows)[0].get_text("who"), "foreground");
        EXPECT_EQ((*rows)[1].get_text("who"), "background");
        // Outside the scope the thread writes in the foreground again.
        EXPECT_TRUE(background->execute(Statement{"INSERT INTO t VALUES ('later')", {}}));
    }
    std::filesystem::remove_all(dir);
}

// A write's turn ends once its commit is in the log, and the log's copy into the file that the
// commit starts (SQLite's automatic checkpoint) still runs at the log length set for the
// connection: SQLite's default, one set later by PRAGMA, or none.
TEST(BusyWait, CommitsStillCopyTheLogIntoTheFileAtTheSetLength) {
    using corvo::dal::Connection;
    using corvo::dal::Statement;
    auto dir = std::filesystem::temp_directory_path() / ("corvo-walcopy-" + std::to_string(::getpid()));
    struct Case {
        const char* setting;  // run before the writes, or nothing
        int rows;
        bool copied;
    };
    for (const Case& c : {Case{nullptr, 1200, true}, Case{"PRAGMA wal_autocheckpoint = 8", 40, true},
                          Case{"PRAGMA wal_autocheckpoint = 0", 1200, false}}) {
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        const std::string path = (dir / "db.sqlite").string();
        auto writer = Connection::open(path);
        auto other = Connection::open(path);
        ASSERT_TRUE(writer && other);
        ASSERT_TRUE(writer->exec("PRAGMA journal_mode=WAL; CREATE TABLE t(x BLOB)"));
        ASSERT_TRUE(writer->exec("INSERT INTO t VALUES (zeroblob(10))"));
        if (c.setting) {
            ASSERT_TRUE(writer->exec(c.setting));
        }
        const auto file_before = std::filesystem::file_size(path);
        for (int i = 0; i < c.rows; ++i)
            ASSERT_TRUE(writer->execute(Statement{"INSERT INTO t VALUES (zeroblob(3000))", {}}));
        const auto file_after = std::filesystem::file_size(path);
        EXPECT_EQ(file_after > file_before + 3000 * static_cast<std::uintmax_t>(c.rows) / 2, c.copied)
            << (c.setting ? c.setting : "default") << ": " << file_before << " -> " << file_after;
        // The turn was given back after every commit.
        EXPECT_TRUE(other->exec("BEGIN IMMEDIATE; INSERT INTO t VALUES (1); COMMIT"));
    }
    std::filesystem::remove_all(dir);
}
