#pragma once
// A small pool of SQLite connections for coroutines: a minimum and maximum size, an acquire
// time-out, first-come-first-served waiters, a lifetime and an idle time-out per connection, a
// test before hand-out and a hook run on the blocking pool before each hand-out. Opening and
// preparing a connection is the caller's (ConnectFn); SQLite work runs on the blocking pool.
//
// A connection is used by one thread at a time, so it is opened without SQLite's own mutex: it
// sits in exactly one entry, which the pool's lock hands from the idle list to one lease (or to
// the closing job) by moving it; whoever holds the lease runs SQLite work through one blocking
// job at a time and awaits it, and the job owns the awaiting coroutine until it returns, so the
// lease cannot go back to the pool while a job still uses its connection (a connection given back
// by its job itself, run_on_one, goes back after the job's last use of it).

#include "infrastructure/dal/sqlite.hpp"

#include "corvo/base/runtime.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace corvo::dal {

namespace asio = boost::asio;
using PoolClock = std::chrono::steady_clock;

struct PoolOptions {
    std::uint32_t min_connections = 0;
    std::uint32_t max_connections = 1;
    std::chrono::milliseconds acquire_timeout{10000};
    std::chrono::seconds max_lifetime{7200};
    std::chrono::seconds idle_timeout{600};
    std::chrono::milliseconds slow_acquire{2000};
    bool test_before_acquire = true;
};

// Opens and prepares one new connection.
using ConnectFn = std::function<asio::awaitable<SqlResult<Connection>>()>;
// Runs on the blocking pool before every hand-out; `state` is kept per connection (starts at 0).
using CheckoutHook = std::function<SqlResult<void>(Connection&, std::uint64_t& state)>;

// What a lease is taken for. The writes of a process keep to one connection when they can: in WAL
// mode a connection drops its whole page cache when it begins a read after another connection's
// commit, so a write on any other connection than the one that committed last reads and decrypts
// its pages again, and makes that connection's cache stale in turn. Reads on other connections
// leave a cache as it is.
enum class LeaseFor { any, write };

class DbPool;

struct PoolEntry {
    Connection conn;
    PoolClock::time_point created;
    PoolClock::time_point last_used;
    std::uint64_t hook_state = 0;
};

// One connection taken from a pool; gives it back when destroyed.
class PoolLease {
public:
    PoolLease(std::shared_ptr<DbPool> pool, PoolEntry entry);
    PoolLease(PoolLease&&) noexcept = default;
    PoolLease& operator=(PoolLease&&) noexcept;
    PoolLease(const PoolLease&) = delete;
    PoolLease& operator=(const PoolLease&) = delete;
    ~PoolLease();

    Connection& conn() { return entry_->conn; }

private:
    void give_back();
    std::shared_ptr<DbPool> pool_;
    std::optional<PoolEntry> entry_;
};

class DbPool : public std::enable_shared_from_this<DbPool> {
public:
    DbPool(PoolOptions options, ConnectFn connect, CheckoutHook hook);
    ~DbPool();

    // Hands out, for writing, the idle connection that made the last commit (see
    // Connection::made_last_commit). Otherwise, and for anything else, the most recently used idle
    // connection whose page cache is still current (see Connection::page_cache_current), or else
    // the most recently used one, passing over the one that made the last commit unless it is the
    // only one idle.
    asio::awaitable<SqlResult<PoolLease>> acquire(LeaseFor use = LeaseFor::any);
    // The same, running `work` with the connection in the blocking job that checks it before
    // hand-out, once the checks have passed: a lease handed out has run it, a failure has not.
    asio::awaitable<SqlResult<PoolLease>> acquire_and(std::function<void(Connection&)> work,
                                                      LeaseFor use = LeaseFor::any);
    // The same, giving the connection back in that job as soon as `work` returns (or throws), so
    // that an acquire made meanwhile can have it: a write's connection goes back with its commit
    // instead of after the caller's resumption on the task runtime.
    asio::awaitable<SqlResult<void>> run_on_one(std::function<void(Connection&)> work, LeaseFor use = LeaseFor::any);
    // Runs `work(conn, i)` for each i in 0 .. n-1 at once, each part on an idle connection of its
    // own and in a blocking job of its own that first makes the checks of an acquire; resumes
    // once, when the last part has ended, with the connections given back. Nothing runs (nullopt)
    // unless `n` connections are idle, none of them due to close, and nobody waits. The parts
    // whose connection failed its checks (it is closed; their work did not run) are listed, and
    // what a part's work threw is kept by part.
    struct EachOnIdle {
        std::vector<std::size_t> unchecked;
        std::vector<std::exception_ptr> thrown;
    };
    asio::awaitable<std::optional<EachOnIdle>> run_each_on_idle(std::size_t n,
                                                                std::function<void(Connection&, std::size_t)> work);
    // Closes the idle connections (on the blocking pool) and the others when they come back;
    // later acquires fail.
    void close();
    // The same, resuming once the idle connections are closed.
    asio::awaitable<void> close_and_wait();

    bool is_closed() const;
    std::uint32_t size() const;
    std::size_t idle_count() const;
    const PoolOptions& options() const { return options_; }

private:
    friend class PoolLease;
    struct Waiter;
    enum class Grant { entry, open, wait, closed };

    asio::awaitable<SqlResult<std::optional<PoolLease>>> hand_out(std::function<void(Connection&)> work, LeaseFor use,
                                                                  bool back_after_work);
    std::deque<PoolEntry> shut();
    // The idle connection to hand out (idle_ is not empty; under m_).
    std::deque<PoolEntry>::iterator pick_idle(LeaseFor use);
    void give_back(PoolEntry entry);
    void forget_one();
    bool expired(const PoolEntry& e, PoolClock::time_point now, bool above_min) const;
    // The checks before a hand-out: the test query (when asked) and the hook.
    SqlResult<void> check(PoolEntry& e, bool test) const;
    static void close_later(Connection conn);

    PoolOptions options_;
    ConnectFn connect_;
    CheckoutHook hook_;
    mutable std::mutex m_;
    std::deque<PoolEntry> idle_;
    std::deque<std::shared_ptr<Waiter>> waiters_;
    std::uint32_t size_ = 0;  // open connections plus those being opened
    bool closed_ = false;
};

// The shared handle of one pool; copies share it.
class PooledConnection {
public:
    PooledConnection() = default;
    explicit PooledConnection(std::shared_ptr<DbPool> pool) : pool_(std::move(pool)) {}

    asio::awaitable<SqlResult<PoolLease>> acquire(LeaseFor use = LeaseFor::any) const { return pool_->acquire(use); }
    asio::awaitable<SqlResult<PoolLease>> acquire_and(std::function<void(Connection&)> work,
                                                      LeaseFor use = LeaseFor::any) const {
        return pool_->acquire_and(std::move(work), use);
    }
    // Closing twice does nothing.
    SqlResult<void> close() const;
    asio::awaitable<void> close_and_wait() const;
    DbPool& pool() const { return *pool_; }
    bool same_pool(const PooledConnection& o) const { return pool_ == o.pool_; }
    explicit operator bool() const { return static_cast<bool>(pool_); }

    // Takes a connection, runs `job` with it on the blocking pool and gives it back.
    template <class R>
    asio::awaitable<SqlResult<R>> run(std::function<SqlResult<R>(Connection&)> job, LeaseFor use = LeaseFor::any) const {
        std::optional<SqlResult<R>> result;
        auto ran = co_await pool_->run_on_one([&result, &job](Connection& conn) { result.emplace(job(conn)); }, use);
        if (!ran) co_return std::unexpected(std::move(ran.error()));
        co_return std::move(*result);
    }

private:
    std::shared_ptr<DbPool> pool_;
};

}  // namespace corvo::dal
