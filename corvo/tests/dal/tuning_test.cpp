/*
 * Runs the SQLite tuning against a newly opened agent database and judges it by its return value,
 * its log lines and the cache size the connections report. A test opens the database through
 * Opened, hands apply_database_optimizations a fetch that fetch_of builds from chosen parameters,
 * and counts lines in the log capture. The capture is shared, so it is cleared after the opening
 * and before the tuning. The last test needs no database and only decodes a configuration text.
 */
#include "helpers.hpp"

#include "infrastructure/dal/db.hpp"
#include "infrastructure/dal/sqlite_tuning.hpp"

#include <gtest/gtest.h>

using namespace corvo::dal;
using namespace dal_test;

// The tuning is decided once per process: each test here expects a process of its own (as ctest
// runs them) and skips itself otherwise.

namespace {

asio::awaitable<std::expected<std::optional<SqliteOptimizationPlatformConfig>, std::string>> give_section(
    SqliteOptimizationPlatformParams mac) {
    co_return std::optional<SqliteOptimizationPlatformConfig>(SqliteOptimizationPlatformConfig{mac, std::nullopt});
}

// The lambda is not a coroutine itself: it passes mac to give_section, whose coroutine frame keeps
// its own copy. A coroutine lambda would read its capture through the lambda object, which may be
// gone when the coroutine resumes.
SqliteOptimizationFetch fetch_of(SqliteOptimizationPlatformParams mac) {
    return [mac]() { return give_section(mac); };
}

SqliteOptimizationPlatformParams enabled_only() {
    SqliteOptimizationPlatformParams p;
    p.enable = true;
    return p;
}

struct Opened {
    TempDir dir;
    AgentDbConnection db;
    bool ok = false;
    Opened() {
        static int openings = 0;
        // The first object sees 0 and goes on; the second sees 1 and returns with ok still false,
        // which makes its test skip.
        if (openings++) return;  // the tuning of this process is decided already
        auto done = run(init_database(dir.file("database.db"), "tuning-test"));
        if (!done) return;
        db = std::move(*done);
        ok = true;
    }
    ~Opened() {
        // The destructor body runs before the members are destroyed, so the database is closed
        // while dir still exists.
        if (ok) run(db.close_and_wait());
    }
};

// Returns the cache size that three connections agree on, or 0 if a lease or a reading fails or
// the values differ: -64000 followed by -2000 gives 0.
asio::awaitable<std::int64_t> cache_size_of_fresh_connections(const AgentDbConnection& db) {
    std::vector<PoolLease> held;
    std::int64_t seen = 0;
    for (int i = 0; i < 3; ++i) {
        auto lease = co_await db.write.acquire();
        if (!lease) co_return 0;
        // The leases are held together, so the pool has to hand out three different connections;
        // given back one by one, the same one could be measured three times.
        held.push_back(std::move(*lease));
    }
    for (auto& l : held) {
        auto row = l.conn().query_first({"PRAGMA cache_size", {}});
        std::int64_t v = row && *row ? (*row)->get_int("cache_size").value_or(0) : 0;
        if (seen == 0) seen = v;
        if (v != seen) co_return 0;
    }
    co_return seen;
}

}  // namespace

TEST(SqliteTuning, WithoutConfigurationNothingRunsAndTheAnswerSticks) {
    Opened db;
    if (!db.ok) GTEST_SKIP();
    auto& capture = log_capture();
    capture.clear();
    EXPECT_FALSE(run(apply_database_optimizations(db.db, default_sqlite_optimization_fetch())));
    // An enabled section comes too late: the first call found no configuration, and its false is
    // what the skipping line repeats.
    EXPECT_FALSE(run(apply_database_optimizations(db.db, fetch_of(enabled_only()))));
    auto lines = capture.lines();
    EXPECT_EQ(count_lines(lines, "[DB] SQLite optimization config: None"), 1u);
    EXPECT_EQ(count_lines(lines, "[DB] Performance optimizations disabled: no config provided"), 1u);
    EXPECT_EQ(count_lines(lines, "[DB] Database optimizations already applied, skipping false"), 1u);
}

TEST(SqliteTuning, AppliedSettingsReachEveryConnection) {
    Opened db;
    if (!db.ok) GTEST_SKIP();
    auto& capture = log_capture();
    capture.clear();
    SqliteOptimizationPlatformParams params;
    params.enable = true;
    params.cache_size = -64000;
    params.enable_temp_store = true;
    EXPECT_TRUE(run(apply_database_optimizations(db.db, fetch_of(params))));
    auto lines = capture.lines();
    EXPECT_EQ(count_lines(lines, "[DB] Applied cache_size = -64000"), 1u);
    EXPECT_EQ(count_lines(lines, "[DB] Applied cache_size result Ok("), 1u);
    EXPECT_EQ(count_lines(lines, "[DB] Applied temp_store result Ok("), 1u);
    EXPECT_EQ(count_lines(lines, "Applied mmap_size"), 0u);
    // In SQLite a negative cache_size is an amount in KiB, a positive one a number of pages, so
    // the sign has to survive.
    EXPECT_EQ(run(cache_size_of_fresh_connections(db.db)), -64000);
    // This fetch led to false in the test above; here the remembered true is returned.
    EXPECT_TRUE(run(apply_database_optimizations(db.db, default_sqlite_optimization_fetch())));
}

TEST(SqliteTuning, MemoryBelowThresholdSkipsEveryStatement) {
    Opened db;
    if (!db.ok) GTEST_SKIP();
    auto& capture = log_capture();
    capture.clear();
    SqliteOptimizationPlatformParams params;
    params.enable = true;
    params.cache_size = -64000;
    params.enable_temp_store = true;
    // A threshold far above the memory of a real machine, so the outcome does not depend on the
    // host.
    params.memory_threshold_gb = 1e9;
    EXPECT_FALSE(run(apply_database_optimizations(db.db, fetch_of(params))));
    auto lines = capture.lines();
    EXPECT_EQ(count_lines(lines, "GB < threshold 1000000000.00GB"), 1u);
    EXPECT_EQ(count_lines(lines, "[DB] Applied"), 0u);
}

// Unknown members are skipped and null leaves a field unset, but a member given twice makes the
// whole text fail.
TEST(SqliteTuning, SectionDecodesByFieldName) {
    auto section = corvo::json::from_text<SqliteOptimizationPlatformConfig>(
        R"({"mac":{"enable":true,"cache_size":-2000,"mmap_size":null,"other":1},"windows":null,"x":2})");
    ASSERT_TRUE(section);
    ASSERT_TRUE(section->mac);
    EXPECT_EQ(section->mac->cache_size, -2000);
    EXPECT_FALSE(section->mac->mmap_size);
    EXPECT_FALSE(section->windows);
    EXPECT_FALSE(corvo::json::from_text<SqliteOptimizationPlatformConfig>(R"({"mac":{"enable":true,"enable":false}})"));
}
