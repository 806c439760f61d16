#include <sqlite3.h>

#include <gtest/gtest.h>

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
