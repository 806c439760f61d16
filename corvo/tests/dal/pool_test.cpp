#include "helpers.hpp"

#include "infrastructure/dal/connection.hpp"
#include "infrastructure/dal/sqlite_tuning.hpp"

#include <sqlite3.h>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <variant>

#include <gtest/gtest.h>

using namespace corvo::dal;
using namespace dal_test;
namespace asio = boost::asio;

namespace {

const DbKey pool_key = derive_db_key("pool-test");

asio::awaitable<void> take_turn(PooledConnection pool, int id, std::shared_ptr<std::vector<int>> order,
                                std::shared_ptr<std::mutex> m) {
    auto lease = co_await pool.acquire();
    if (lease) {
        std::lock_guard lock(*m);
        order->push_back(id);
    }
}

// Run on a strand: one holder, then three waiters that each run up to their wait before the next
// starts, so they queue in order 1, 2, 3; then the holder lets go.
asio::awaitable<std::vector<std::future<void>>> queue_three(PooledConnection pool,
                                                            std::shared_ptr<std::vector<int>> order) {
    auto strand = co_await asio::this_coro::executor;
    auto held = co_await pool.acquire();
    auto m = std::make_shared<std::mutex>();
    std::vector<std::future<void>> done;
    for (int i = 1; i <= 3; ++i) done.push_back(asio::co_spawn(strand, take_turn(pool, i, order, m), asio::use_future));
    co_await asio::post(strand, asio::use_awaitable);  // behind the three starts
    { auto release = std::move(*held); }
    co_return done;
}

asio::awaitable<SqlResult<void>> second_caller_waits(PooledConnection pool, std::chrono::milliseconds* waited) {
    auto first = co_await pool.acquire();
    if (!first) co_return std::unexpected(first.error());
    auto start = std::chrono::steady_clock::now();
    auto second = co_await pool.acquire();
    *waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    if (!second) co_return std::unexpected(second.error());
    co_return SqlResult<void>{};
}

}  // namespace

TEST(ConnectionPool, PreparesEveryConnectionWithKeyWalAndBusyTimeout) {
    TempDir dir;
    ScopedEnv busy("KESTO_DB_BUSY_TIMEOUT_MS", "1234");
    std::string path = dir.file("database.db");
    auto pool = run(create_db_pool(build_database_url(path), pool_key, 1, 4));
    ASSERT_TRUE(pool) << pool.error().display();
    std::function<SqlResult<std::vector<Row>>(Connection&)> job = [](Connection& c) -> SqlResult<std::vector<Row>> {
        c.exec("CREATE TABLE IF NOT EXISTS t(x)");
        std::vector<Row> out;
        for (const char* sql : {"PRAGMA journal_mode", "PRAGMA busy_timeout", "PRAGMA synchronous"}) {
            auto row = c.query_first({sql, {}});
            if (!row) return std::unexpected(row.error());
            out.push_back(**row);
        }
        return out;
    };
    auto rows = run(pool->run(std::move(job)));
    ASSERT_TRUE(rows) << rows.error().display();
    EXPECT_EQ(rows->at(0).get_text("journal_mode"), "wal");
    EXPECT_EQ(rows->at(1).get_int("timeout"), 1234);
    EXPECT_EQ(rows->at(2).get_int("synchronous"), 1);  // NORMAL
    run(pool->close_and_wait());
    EXPECT_FALSE(has_plain_header(path));
}

TEST(ConnectionPool, WrongKeyFailsCreationWithRootCause) {
    TempDir dir;
    std::string path = dir.file("database.db");
    {
        auto c = open_keyed(path, derive_db_key("another key"), true);
        ASSERT_TRUE(c && c->exec("CREATE TABLE t(x);"));
    }
    auto& capture = log_capture();
    capture.clear();
    auto pool = run(create_db_pool(build_database_url(path), pool_key, 1, 1));
    ASSERT_FALSE(pool);
    EXPECT_NE(pool.error().message.find(", root cause: "), std::string::npos) << pool.error().message;
    EXPECT_NE(pool.error().message.find("file is not a database"), std::string::npos);
    auto lines = capture.lines();
    // another attempt would read the same bytes with the same key: none is made
    EXPECT_EQ(count_lines(lines, "[DB] SQL execution failed on attempt 1/5: "), 1u);
    EXPECT_EQ(count_lines(lines, "[DB] Retrying in "), 0u);
    EXPECT_EQ(count_lines(lines, "[DB] SQL execution failed after 1 attempts: "), 1u);
    for (const auto& l : lines) EXPECT_EQ(l.find(key_hex(pool_key)), std::string::npos) << l;
}

TEST(ConnectionPool, OneConnectionServesOneCallerAndWaitersAreServedInOrder) {
    TempDir dir;
    ScopedEnv timeout("KESTO_DB_POOL_ACQUIRE_TIMEOUT_SECS", "1");
    auto pool = run(create_db_pool(build_database_url(dir.file("database.db")), pool_key, 1, 1));
    ASSERT_TRUE(pool);
    std::chrono::milliseconds waited{};
    auto second = run(second_caller_waits(*pool, &waited));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind, SqlError::Kind::pool);
    EXPECT_GE(waited.count(), 950);
    EXPECT_EQ(pool->pool().size(), 1u);

    auto order = std::make_shared<std::vector<int>>();
    auto strand = asio::make_strand(corvo::base::task_runtime().executor());
    auto waiters = asio::co_spawn(strand, queue_three(*pool, order), asio::use_future).get();
    for (auto& w : waiters) w.get();
    EXPECT_EQ(*order, (std::vector<int>{1, 2, 3}));

    pool->close();
    auto acquire_fails = [](PooledConnection p) -> asio::awaitable<bool> {
        auto lease = co_await p.acquire();
        co_return !lease.has_value();
    };
    EXPECT_TRUE(run(acquire_fails(*pool)));
}

TEST(ConnectionPool, TuningReachesEveryConnection) {
    TempDir dir;
    auto pool = run(create_db_pool(build_database_url(dir.file("database.db")), pool_key, 1, 3));
    ASSERT_TRUE(pool);
    set_connection_tuning({-4242, 0, 777, true});
    // Hold three connections at once so three different connections report their settings.
    auto check = [](PooledConnection p) -> asio::awaitable<std::vector<std::int64_t>> {
        std::vector<PoolLease> leases;
        std::vector<std::int64_t> out;
        for (int i = 0; i < 3; ++i) {
            auto l = co_await p.acquire();
            if (!l) co_return out;
            leases.push_back(std::move(*l));
        }
        for (auto& l : leases) {
            for (std::string name : {"cache_size", "wal_autocheckpoint", "temp_store"}) {
                auto row = l.conn().query_first({"PRAGMA " + name, {}});
                out.push_back(row && *row ? (*row)->get_int(name).value_or(0) : 0);
            }
        }
        co_return out;
    };
    auto values = run(check(*pool));
    EXPECT_EQ(values, (std::vector<std::int64_t>{-4242, 777, 2, -4242, 777, 2, -4242, 777, 2}));
    set_connection_tuning({});
}

namespace {

// A pool of in-memory connections whose checkout fails once, on the second hand-out of the first
// connection; counts the connections opened.
struct FlakyCheckoutPool {
    std::shared_ptr<int> opened = std::make_shared<int>(0);
    std::shared_ptr<DbPool> pool;

    FlakyCheckoutPool() {
        PoolOptions options;
        options.max_connections = 1;
        ConnectFn connect = [opened = opened]() -> asio::awaitable<SqlResult<Connection>> {
            ++*opened;
            co_return Connection::open(":memory:");
        };
        CheckoutHook hook = [opened = opened](Connection&, std::uint64_t& state) -> SqlResult<void> {
            if (++state == 2 && *opened == 1) return std::unexpected(SqlError::custom("checkout refused"));
            return {};
        };
        pool = std::make_shared<DbPool>(options, std::move(connect), std::move(hook));
    }
};

}  // namespace

TEST(ConnectionPool, WorkGivenToTheAcquireRunsOnceOnAConnectionThatPassedItsChecks) {
    FlakyCheckoutPool flaky;
    auto take = [](std::shared_ptr<DbPool> pool, int* calls) -> asio::awaitable<std::optional<std::int64_t>> {
        auto lease = co_await pool->acquire_and([calls](Connection& c) {
            ++*calls;
            (void)c.exec("CREATE TEMP TABLE IF NOT EXISTS mark(x); INSERT INTO mark VALUES (1);");
        });
        if (!lease) co_return std::nullopt;
        // The lease holds the connection the work ran on.
        auto row = lease->conn().query_first({"SELECT count(*) AS n FROM mark", {}});
        co_return row && *row ? (*row)->get_int("n") : std::nullopt;
    };
    int calls = 0;
    EXPECT_EQ(run(take(flaky.pool, &calls)), 1);
    EXPECT_EQ(calls, 1);
    // The first connection fails its second checkout: it is dropped unworked and a new one takes the work.
    EXPECT_EQ(run(take(flaky.pool, &calls)), 1);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(*flaky.opened, 2);
    EXPECT_EQ(flaky.pool->size(), 1u);
}

TEST(ConnectionPool, WorkThatThrowsReachesTheCallerAndTheConnectionGoesBack) {
    FlakyCheckoutPool flaky;
    auto take = [](std::shared_ptr<DbPool> pool) -> asio::awaitable<std::string> {
        try {
            auto lease = co_await pool->acquire_and([](Connection&) { throw std::runtime_error("work failed"); });
        } catch (const std::runtime_error& e) {
            co_return e.what();
        }
        co_return "no exception";
    };
    EXPECT_EQ(run(take(flaky.pool)), "work failed");
    EXPECT_EQ(flaky.pool->size(), 1u);
    EXPECT_EQ(flaky.pool->idle_count(), 1u);
    std::function<SqlResult<int>(Connection&)> job = [](Connection&) -> SqlResult<int> { return 7; };
    EXPECT_EQ(run(PooledConnection(flaky.pool).run(std::move(job))), 7);
}

namespace {

// A pool of up to three in-memory connections whose hook refuses a connection marked by the test;
// `warm` opens all three and leaves them idle.
struct ThreeConnectionPool {
    std::shared_ptr<std::set<sqlite3*>> refused = std::make_shared<std::set<sqlite3*>>();
    std::shared_ptr<DbPool> pool;

    ThreeConnectionPool() {
        PoolOptions options;
        options.max_connections = 3;
        ConnectFn connect = []() -> asio::awaitable<SqlResult<Connection>> { co_return Connection::open(":memory:"); };
        CheckoutHook hook = [refused = refused](Connection& c, std::uint64_t&) -> SqlResult<void> {
            if (refused->contains(c.raw())) return std::unexpected(SqlError::custom("checkout refused"));
            return {};
        };
        pool = std::make_shared<DbPool>(options, std::move(connect), std::move(hook));
    }
    std::vector<sqlite3*> warm() {
        auto open_all = [](std::shared_ptr<DbPool> p) -> asio::awaitable<std::vector<sqlite3*>> {
            std::vector<PoolLease> leases;
            std::vector<sqlite3*> raw;
            for (int i = 0; i < 3; ++i) {
                auto lease = co_await p->acquire();
                if (!lease) co_return raw;
                raw.push_back(lease->conn().raw());
                leases.push_back(std::move(*lease));
            }
            co_return raw;
        };
        return run(open_all(pool));
    }
};

// Each part's connection, in part order, or a failure text.
using PartConnections = std::variant<std::string, std::vector<sqlite3*>>;

asio::awaitable<std::pair<PartConnections, std::vector<std::size_t>>> each_on_idle(std::shared_ptr<DbPool> pool,
                                                                                  std::size_t n) {
    auto seen = std::make_shared<std::vector<sqlite3*>>(n, nullptr);
    std::function<void(Connection&, std::size_t)> work = [seen](Connection& c, std::size_t part) {
        (*seen)[part] = c.raw();
        if (part == 1) throw std::runtime_error("part 1 failed");
    };
    auto ran = co_await pool->run_each_on_idle(n, std::move(work));
    if (!ran) co_return std::pair{PartConnections("not run"), std::vector<std::size_t>{}};
    std::string thrown;
    for (std::size_t i = 0; i < ran->thrown.size(); ++i)
        if (ran->thrown[i]) {
            try {
                std::rethrow_exception(ran->thrown[i]);
            } catch (const std::exception& e) {
                thrown += std::to_string(i) + ": " + e.what();
            }
        }
    if (thrown != "1: part 1 failed") co_return std::pair{PartConnections("thrown: " + thrown), ran->unchecked};
    co_return std::pair{PartConnections(*seen), ran->unchecked};
}

}  // namespace

TEST(ConnectionPool, PartsRunTogetherOnIdleConnectionsOfTheirOwnAndComeBack) {
    ThreeConnectionPool three;
    // Nothing idle yet: nothing runs, nothing is opened.
    EXPECT_EQ(std::get<std::string>(run(each_on_idle(three.pool, 2)).first), "not run");
    EXPECT_EQ(three.pool->size(), 0u);

    auto opened = three.warm();
    ASSERT_EQ(opened.size(), 3u);
    EXPECT_EQ(std::get<std::string>(run(each_on_idle(three.pool, 4)).first), "not run");
    EXPECT_EQ(three.pool->idle_count(), 3u);

    auto [seen, unchecked] = run(each_on_idle(three.pool, 3));
    ASSERT_TRUE(std::holds_alternative<std::vector<sqlite3*>>(seen)) << std::get<std::string>(seen);
    auto parts = std::get<std::vector<sqlite3*>>(seen);
    EXPECT_TRUE(unchecked.empty());
    // Every part had a connection of its own, and what a part threw did not cost its connection.
    std::sort(parts.begin(), parts.end());
    std::sort(opened.begin(), opened.end());
    EXPECT_EQ(parts, opened);
    EXPECT_EQ(three.pool->idle_count(), 3u);
    EXPECT_EQ(three.pool->size(), 3u);
}

TEST(ConnectionPool, APartWhoseConnectionFailsItsChecksIsListedUnrunAndTheConnectionClosed) {
    ThreeConnectionPool three;
    auto opened = three.warm();
    ASSERT_EQ(opened.size(), 3u);
    // The pool hands out its most recently returned connections first: refuse all but one of the three.
    three.refused->insert(opened[0]);
    three.refused->insert(opened[2]);
    auto [seen, unchecked] = run(each_on_idle(three.pool, 2));
    ASSERT_TRUE(std::holds_alternative<std::vector<sqlite3*>>(seen)) << std::get<std::string>(seen);
    auto parts = std::get<std::vector<sqlite3*>>(seen);
    ASSERT_EQ(unchecked.size(), 1u);
    EXPECT_EQ(parts[unchecked[0]], nullptr);  // its work never ran
    EXPECT_EQ(parts[1 - unchecked[0]], opened[1]);
    EXPECT_EQ(three.pool->size(), 2u);
    EXPECT_EQ(three.pool->idle_count(), 2u);
}

namespace {

// Counts the test queries run on the connections of a one-connection pool that tests before hand-out.
struct PingCountingPool {
    std::shared_ptr<std::atomic<int>> pings = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<DbPool> pool;

    static int on_statement(unsigned, void* counter, void*, void* sql) {
        if (std::string_view(static_cast<const char*>(sql)) == "SELECT 1;") ++*static_cast<std::atomic<int>*>(counter);
        return 0;
    }

    PingCountingPool() {
        PoolOptions options;
        options.max_connections = 1;
        options.test_before_acquire = true;
        ConnectFn connect = [pings = pings]() -> asio::awaitable<SqlResult<Connection>> {
            auto conn = Connection::open(":memory:");
            if (conn) sqlite3_trace_v2(conn->raw(), SQLITE_TRACE_STMT, &PingCountingPool::on_statement, pings.get());
            co_return conn;
        };
        pool = std::make_shared<DbPool>(options, std::move(connect), CheckoutHook{});
    }

    void take_one() {
        auto take = [](std::shared_ptr<DbPool> p) -> asio::awaitable<bool> { co_return static_cast<bool>(co_await p->acquire()); };
        ASSERT_TRUE(run(take(pool)));
    }
    void take_on_idle() {
        std::function<void(Connection&, std::size_t)> work = [](Connection&, std::size_t) {};
        auto ran = run(pool->run_each_on_idle(1, std::move(work)));
        ASSERT_TRUE(ran);
        EXPECT_TRUE(ran->unchecked.empty());
    }
};

}  // namespace

TEST(ConnectionPool, AConnectionBackAMomentAgoIsHandedOutUntestedAndOneIdleLongerIsTested) {
    PingCountingPool counting;
    counting.take_one();  // opened: a new connection is not tested
    counting.take_one();
    counting.take_on_idle();
    EXPECT_EQ(counting.pings->load(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    counting.take_one();
    EXPECT_EQ(counting.pings->load(), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    counting.take_on_idle();
    EXPECT_EQ(counting.pings->load(), 2);
    EXPECT_EQ(counting.pool->size(), 1u);
}

namespace {

// Three connections of a file pool held at once: `a` writes, then `b` reads when asked; the
// connections named in `back` go back in that order, the others stay held. The connection the
// next acquire for `use` hands out, as 'a', 'b' or 'c'.
asio::awaitable<char> handed_out_after(PooledConnection p, bool b_reads_after, std::string back, LeaseFor use) {
    std::map<char, PoolLease> held;
    std::map<sqlite3*, char> names;
    for (char name : {'a', 'b', 'c'}) {
        auto lease = co_await p.acquire();
        if (!lease) co_return '?';
        names[lease->conn().raw()] = name;
        held.emplace(name, std::move(*lease));
    }
    if (!held.at('a').conn().exec("CREATE TABLE IF NOT EXISTS t(x); INSERT INTO t VALUES (1);")) co_return '?';
    if (b_reads_after && !held.at('b').conn().query({"SELECT count(*) FROM t", {}})) co_return '?';
    for (char name : back) held.erase(name);
    auto next = co_await p.acquire(use);
    if (!next) co_return '?';
    auto found = names.find(next->conn().raw());
    co_return found == names.end() ? '?' : found->second;
}

}  // namespace

// A connection that has not seen another one's commit keeps its page cache at its next read. A
// write is handed the connection that made the last commit; anything else passes over that one
// while another is idle (so a write does not find it taken) and prefers a current cache to a more
// recently returned connection that would read its pages again.
TEST(ConnectionPool, AnAcquireTakesTheIdleConnectionWhosePageCacheIsCurrentAndWritesTheLastCommitter) {
    struct Case {
        bool b_reads_after;
        std::string back;
        LeaseFor use;
        char expected;
    };
    const Case cases[] = {
        {false, "abc", LeaseFor::write, 'a'},  // the last committer, though least recently returned
        {true, "cab", LeaseFor::write, 'a'},   // not the reader, though its cache is current too
        {false, "abc", LeaseFor::any, 'c'},    // no other cache is current: the most recent but a
        {true, "bca", LeaseFor::any, 'b'},     // the current cache that is not the last committer
        {false, "a", LeaseFor::any, 'a'},      // the only one idle
        {true, "bc", LeaseFor::write, 'b'},    // the last committer held: a current cache
        {false, "bc", LeaseFor::write, 'c'},   // ... or else the most recently returned
    };
    for (const auto& c : cases) {
        TempDir dir;
        auto pool = run(create_db_pool(build_database_url(dir.file("database.db")), pool_key, 1, 3));
        ASSERT_TRUE(pool);
        EXPECT_EQ(run(handed_out_after(*pool, c.b_reads_after, c.back, c.use)), c.expected)
            << "b reads after: " << c.b_reads_after << ", back: " << c.back
            << ", for writing: " << (c.use == LeaseFor::write);
        run(pool->close_and_wait());
    }
}

namespace {

// Writes run through the pool handle while a read lease is held between them; the connection of
// each write and of the held read.
asio::awaitable<std::vector<sqlite3*>> writes_beside_a_held_read(PooledConnection p) {
    std::vector<sqlite3*> seen;
    {
        // Three connections open and idle.
        std::vector<PoolLease> all;
        for (int i = 0; i < 3; ++i) {
            auto lease = co_await p.acquire();
            if (!lease) co_return seen;
            all.push_back(std::move(*lease));
        }
    }
    std::function<SqlResult<sqlite3*>(Connection&)> write = [](Connection& c) -> SqlResult<sqlite3*> {
        if (auto done = c.exec("CREATE TABLE IF NOT EXISTS t(x); INSERT INTO t VALUES (1);"); !done)
            return std::unexpected(done.error());
        return c.raw();
    };
    for (int i = 0; i < 3; ++i) {
        auto wrote = co_await p.run(write, LeaseFor::write);
        if (!wrote) co_return seen;
        seen.push_back(*wrote);
        auto read = co_await p.acquire();
        if (!read || !read->conn().query({"SELECT count(*) FROM t", {}})) co_return seen;
        seen.push_back(read->conn().raw());
    }
    co_return seen;
}

}  // namespace

TEST(ConnectionPool, WritesKeepToTheConnectionThatCommittedLastWhileReadsRunBeside) {
    TempDir dir;
    auto pool = run(create_db_pool(build_database_url(dir.file("database.db")), pool_key, 1, 3));
    ASSERT_TRUE(pool);
    auto seen = run(writes_beside_a_held_read(*pool));
    ASSERT_EQ(seen.size(), 6u);
    for (std::size_t i = 2; i < seen.size(); i += 2) EXPECT_EQ(seen[i], seen[0]) << "write " << i / 2;
    for (std::size_t i = 1; i < seen.size(); i += 2) EXPECT_NE(seen[i], seen[0]) << "read " << i / 2;
    // Every connection is back, the writes' too, as soon as its work ended.
    EXPECT_EQ(pool->pool().idle_count(), 3u);
    std::function<SqlResult<std::int64_t>(Connection&)> count = [](Connection& c) -> SqlResult<std::int64_t> {
        auto row = c.query_first({"SELECT count(*) AS n FROM t", {}});
        if (!row) return std::unexpected(row.error());
        return (*row) ? (*row)->get_int("n").value_or(-1) : -1;
    };
    EXPECT_EQ(run(pool->run(count)), 3);
    run(pool->close_and_wait());
}
