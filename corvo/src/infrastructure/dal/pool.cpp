/*
 * Lends SQLite connections to coroutines, with size_ counting those that are open or being opened.
 * The acquire calls and run_on_one all go through hand_out, which takes an idle entry, reserves a
 * slot and opens a connection, or queues a Waiter; the checks and the caller's work then share one
 * blocking job. Connections return through give_back, and the slot of one that failed or was
 * closed is released by forget_one; both serve the oldest waiter first. The idle list, the queue,
 * size_ and closed_ are changed under m_, while wake-ups, closing and SQL wait until it is
 * released.
 */
#include "infrastructure/dal/pool.hpp"

#include "corvo/base/log.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <exception>
#include <iterator>
#include <utility>

namespace corvo::dal {

// One queued hand_out call. Whoever takes it off the queue sets one of the three answers under m_,
// and hand_out reads them back under m_; none set after a wake means that the time ran out.
struct DbPool::Waiter {
    // Two places, because a waiter gets at most two wakes: one from the timer, whose handler runs
    // even when cancelled, and one from a grant or the shutdown. With room for both, neither
    // try_send is refused, whichever comes first.
    explicit Waiter(const asio::any_io_executor& ex) : signal(ex, 2) {}
    asio::experimental::concurrent_channel<void(boost::system::error_code)> signal;
    std::optional<PoolEntry> entry;  // handed over by a returning connection
    bool may_open = false;           // a slot was freed for this waiter
    bool closed = false;

    void wake() { signal.try_send(boost::system::error_code{}); }
};

PoolLease::PoolLease(std::shared_ptr<DbPool> pool, PoolEntry entry) : pool_(std::move(pool)), entry_(std::move(entry)) {}

PoolLease& PoolLease::operator=(PoolLease&& o) noexcept {
    if (this != &o) {
        give_back();
        pool_ = std::move(o.pool_);
        entry_ = std::move(o.entry_);
        // Moving from an optional leaves it engaged, holding a moved-from entry, so the source is
        // emptied by hand.
        o.entry_.reset();
    }
    return *this;
}

PoolLease::~PoolLease() { give_back(); }

void PoolLease::give_back() {
    // The defaulted move constructor leaves its source with an engaged entry_ but a null pool_, so
    // both are tested: destroying a moved-from lease must do nothing.
    if (pool_ && entry_) {
        entry_->last_used = PoolClock::now();
        pool_->give_back(std::move(*entry_));
    }
    entry_.reset();
    pool_.reset();
}

DbPool::DbPool(PoolOptions options, ConnectFn connect, CheckoutHook hook)
    : options_(options), connect_(std::move(connect)), hook_(std::move(hook)) {}

DbPool::~DbPool() {
    // Only idle entries can be left here, since leases and running hand_out calls each hold a
    // shared_ptr to the pool; that is also why no lock is taken.
    for (auto& e : idle_) close_later(std::move(e.conn));
}

void DbPool::close_later(Connection conn) {
    // Closing may fold the write-ahead log back into the file: not on a runtime worker.
    asio::post(base::task_runtime().blocking_pool(), [c = std::move(conn)]() mutable { c.close(); });
}

// With the default options, a connection idle for 700 s is past the 600 s limit but is kept while
// the pool is at min_connections; one created 7200 s ago is expired at any size.
bool DbPool::expired(const PoolEntry& e, PoolClock::time_point now, bool above_min) const {
    if (now - e.created >= options_.max_lifetime) return true;
    return above_min && now - e.last_used >= options_.idle_timeout;
}

bool DbPool::is_closed() const {
    std::lock_guard lock(m_);
    return closed_;
}

std::uint32_t DbPool::size() const {
    std::lock_guard lock(m_);
    return size_;
}

std::size_t DbPool::idle_count() const {
    std::lock_guard lock(m_);
    return idle_.size();
}

// An entry is closed if the pool is closed, its handle is empty or its lifetime is over; otherwise
// it goes straight to the oldest waiter, or to the back of the idle list, which so runs from the
// earliest return to the latest. In the last two cases size_ stays as it is, because the
// connection still exists.
void DbPool::give_back(PoolEntry entry) {
    std::shared_ptr<Waiter> woken;
    std::optional<Connection> to_close;
    {
        std::lock_guard lock(m_);
        bool drop = closed_ || !entry.conn || PoolClock::now() - entry.created >= options_.max_lifetime;
        if (drop) {
            --size_;
            to_close.emplace(std::move(entry.conn));
            // The freed slot is counted again under the same lock: with a maximum of 5, size_ goes
            // 5, 4, 5, and no other caller can see the 4 and slip in ahead of the queue. The
            // waiter then opens the connection itself.
            if (!closed_ && !waiters_.empty()) {
                woken = waiters_.front();
                waiters_.pop_front();
                woken->may_open = true;
                ++size_;
            }
        } else if (!waiters_.empty()) {
            woken = waiters_.front();
            waiters_.pop_front();
            woken->entry.emplace(std::move(entry));
        } else {
            idle_.push_back(std::move(entry));
        }
    }
    if (to_close) close_later(std::move(*to_close));
    if (woken) woken->wake();
}

// Releases the slot of a connection that is being closed or never opened; the connection itself is
// the caller's to deal with. It locks m_, so it must be called without it.
void DbPool::forget_one() {
    std::shared_ptr<Waiter> woken;
    {
        std::lock_guard lock(m_);
        --size_;
        if (!closed_ && !waiters_.empty()) {
            woken = waiters_.front();
            waiters_.pop_front();
            woken->may_open = true;
            ++size_;
        }
    }
    if (woken) woken->wake();
}

// Sets closed_ and empties both lists in one locked step, so nobody stays queued on a closed pool.
// Leased connections remain in size_ until give_back drops them. A second call returns an empty
// list.
std::deque<PoolEntry> DbPool::shut() {
    std::deque<PoolEntry> idle;
    std::deque<std::shared_ptr<Waiter>> waiters;
    {
        std::lock_guard lock(m_);
        if (closed_) return idle;
        closed_ = true;
        idle.swap(idle_);
        waiters.swap(waiters_);
        size_ -= static_cast<std::uint32_t>(idle.size());
        for (auto& w : waiters) w->closed = true;
    }
    for (auto& w : waiters) w->wake();
    return idle;
}

void DbPool::close() {
    for (auto& e : shut()) close_later(std::move(e.conn));
}

asio::awaitable<void> DbPool::close_and_wait() {
    auto idle = std::make_shared<std::deque<PoolEntry>>(shut());
    auto job = [idle]() {
        for (auto& e : *idle) e.conn.close();
        return true;
    };
    co_await base::run_blocking(std::move(job));
}

namespace {

// A connection given back this recently was working in this process a moment ago: the test query
// is kept for one that has sat idle longer.
constexpr auto tested_after_idle = std::chrono::seconds(2);

SqlError pool_timeout() { return SqlError::pool("pool timed out while waiting for an open connection"); }
SqlError pool_closed() { return SqlError::pool("attempted to acquire a connection on a closed pool"); }

}  // namespace

asio::awaitable<SqlResult<PoolLease>> DbPool::acquire(LeaseFor use) { return acquire_and({}, use); }

// Say A, B and C are idle, C given back last and holder of the last commit. A write gets C. A read
// gets B if its cache is current, else A if that one's is, else B as the newest of the two; it
// gets C only when A and B are both out.
std::deque<PoolEntry>::iterator DbPool::pick_idle(LeaseFor use) {
    auto last_commit = std::find_if(idle_.begin(), idle_.end(), [](const PoolEntry& e) { return e.conn.made_last_commit(); });
    if (use == LeaseFor::write && last_commit != idle_.end()) return last_commit;
    // The others leave that connection to the writes while another one is idle: a write that
    // found it taken would run on a connection whose cache the last commit made stale, and move
    // the writes' connection there.
    auto newest = idle_.end();
    for (auto it = idle_.end(); it != idle_.begin();) {
        --it;
        if (it == last_commit) continue;
        if (it->conn.page_cache_current()) return it;
        if (newest == idle_.end()) newest = it;
    }
    return newest != idle_.end() ? newest : last_commit;
}

asio::awaitable<SqlResult<PoolLease>> DbPool::acquire_and(std::function<void(Connection&)> work, LeaseFor use) {
    auto lease = co_await hand_out(std::move(work), use, false);
    if (!lease) co_return std::unexpected(std::move(lease.error()));
    // The optional is engaged on every success here, because hand_out was told not to give the
    // connection back itself.
    co_return std::move(**lease);
}

asio::awaitable<SqlResult<void>> DbPool::run_on_one(std::function<void(Connection&)> work, LeaseFor use) {
    auto ran = co_await hand_out(std::move(work), use, true);
    if (!ran) co_return std::unexpected(std::move(ran.error()));
    co_return SqlResult<void>{};
}

// Each round of the loop obtains an entry or a slot, then checks the connection; a reused
// connection that is expired or fails its checks is dropped and another round starts. The deadline
// is set once, so the rounds share a single acquire_timeout. With back_after_work the result is an
// empty optional, since the job has already returned the connection.
asio::awaitable<SqlResult<std::optional<PoolLease>>> DbPool::hand_out(std::function<void(Connection&)> work,
                                                                     LeaseFor use, bool back_after_work) {
    // Keeps the pool alive across the suspensions below, even if the caller lets go of its handle.
    auto self = shared_from_this();
    const auto start = PoolClock::now();
    const auto deadline = start + options_.acquire_timeout;
    auto ex = co_await asio::this_coro::executor;

    for (;;) {
        Grant grant = Grant::wait;
        std::optional<PoolEntry> entry;
        std::shared_ptr<Waiter> waiter;
        {
            std::lock_guard lock(m_);
            if (closed_) {
                grant = Grant::closed;
            } else if (waiters_.empty() && !idle_.empty()) {
                auto taken = pick_idle(use);
                entry.emplace(std::move(*taken));
                idle_.erase(taken);
                grant = Grant::entry;
            } else if (size_ < options_.max_connections) {
                // The slot is reserved before the connection is opened. With a maximum of 1, a
                // second caller arriving during the opening sees size_ at 1 and queues instead of
                // opening another.
                ++size_;
                grant = Grant::open;
            } else {
                waiter = std::make_shared<Waiter>(ex);
                waiters_.push_back(waiter);
            }
        }
        if (grant == Grant::closed) co_return std::unexpected(pool_closed());

        if (grant == Grant::wait) {
            asio::steady_timer timer(ex);
            timer.expires_at(deadline);
            // The error code is ignored, so cancelling the timer also sends a wake. Nobody
            // receives that one; it stays in the channel, which the captured pointer keeps alive
            // until the handler has run.
            timer.async_wait([waiter](boost::system::error_code) { waiter->wake(); });
            co_await waiter->signal.async_receive(asio::use_awaitable);
            timer.cancel();
            {
                // What was granted decides, not which wake came first: a connection handed over
                // just as the timer fired is still used, not lost. Without an answer the waiter is
                // still queued and must be erased, or a later give_back would hand a connection to
                // a call that has ended.
                std::lock_guard lock(m_);
                if (waiter->entry) {
                    entry = std::move(waiter->entry);
                    grant = Grant::entry;
                } else if (waiter->may_open) {
                    grant = Grant::open;
                } else if (waiter->closed) {
                    grant = Grant::closed;
                } else {
                    std::erase(waiters_, waiter);
                }
            }
            if (grant == Grant::closed) co_return std::unexpected(pool_closed());
            if (grant == Grant::wait) co_return std::unexpected(pool_timeout());
        }

        if (grant == Grant::open) {
            auto connect = connect_;
            auto opened = co_await connect();
            if (!opened) {
                // The slot goes back before the error is returned, so that the next waiter may try
                // to open one.
                forget_one();
                co_return std::unexpected(SqlError::pool("pool could not open a connection: " + opened.error().display()));
            }
            auto now = PoolClock::now();
            entry.emplace(PoolEntry{std::move(*opened), now, now, 0});
        } else {
            // This covers entries from the idle list and those handed over by give_back. size()
            // locks m_ itself, so it is called outside the locked blocks.
            bool above_min = size() > options_.min_connections;
            if (expired(*entry, PoolClock::now(), above_min)) {
                close_later(std::move(entry->conn));
                forget_one();
                continue;
            }
        }

        bool fresh = grant == Grant::open;
        // The job works through this pointer into the coroutine's own frame, which stays in place
        // while the coroutine awaits the job.
        PoolEntry* e = &*entry;
        // A connection given back 500 ms ago skips the test query, and one given back 5 s ago runs
        // it.
        bool test = options_.test_before_acquire && !fresh && PoolClock::now() - e->last_used >= tested_after_idle;
        auto checked_at = PoolClock::now();
        std::exception_ptr work_threw;  // rethrown once the lease holds the connection
        auto checkout = [this, e, test, back_after_work, &work, &checked_at, &work_threw]() -> SqlResult<void> {
            // A failed check leaves before the work and before the give-back, so the entry is
            // still owned by this call and can be closed below.
            if (auto checked = check(*e, test); !checked) return checked;
            checked_at = PoolClock::now();
            if (work) {
                try {
                    work(e->conn);
                } catch (...) {
                    work_threw = std::current_exception();
                }
            }
            if (back_after_work) {
                // No PoolLease is involved on this path, so the time of last use is set here.
                e->last_used = PoolClock::now();
                give_back(std::move(*e));
            }
            return {};
        };
        auto checked = co_await base::run_blocking(std::move(checkout));
        if (!*checked) {
            close_later(std::move(entry->conn));
            forget_one();
            // A new connection that fails its checks ends the call, while a reused one is replaced
            // in another round as long as the deadline has not passed.
            if (fresh) co_return std::unexpected(SqlError::pool("pool could not open a connection: " + checked->error().display()));
            if (PoolClock::now() >= deadline) co_return std::unexpected(pool_timeout());
            continue;
        }

        // Measured up to the end of the checks, so a long-running work does not count as a slow
        // acquire.
        auto waited = checked_at - start;
        if (waited > options_.slow_acquire)
            CORVO_LOG_WARN("[DB] slow connection acquire: waited {}ms",
                           std::chrono::duration_cast<std::chrono::milliseconds>(waited).count());
        if (back_after_work) {
            if (work_threw) std::rethrow_exception(work_threw);
            co_return std::optional<PoolLease>{};
        }
        // The lease is built before the rethrow, so that unwinding gives the connection back.
        PoolLease lease(self, std::move(*entry));
        if (work_threw) std::rethrow_exception(work_threw);
        co_return std::optional<PoolLease>(std::move(lease));
    }
}

// The hook gets the connection's own hook_state, which travels with the entry from lease to lease,
// so it can tell what it did on an earlier hand-out.
SqlResult<void> DbPool::check(PoolEntry& e, bool test) const {
    if (test) {
        auto ping = e.conn.execute({"SELECT 1;", {}});
        if (!ping) return std::unexpected(std::move(ping.error()));
    }
    if (hook_) {
        auto hooked = hook_(e.conn, e.hook_state);
        if (!hooked) return hooked;
    }
    return {};
}

namespace {

// The parts of one run_each_on_idle: each blocking job writes only its own places; the one that
// ends last hands the caller its completion.
struct EachRun {
    std::vector<PoolEntry> entries;
    // Plain chars, not vector<bool>: that one packs neighbours into a shared word, and jobs
    // writing their own flags at once would race.
    std::vector<char> failed;
    std::vector<std::exception_ptr> thrown;
    std::function<void(Connection&, std::size_t)> work;
    std::atomic<std::size_t> left{0};
    std::move_only_function<void()> complete;
    base::AwaitedBlocking awaited;  // until the completion is queued, or the parts were dropped

    void part_ended() {
        // The acquire-release count lets the last job, and the caller it resumes, see what the
        // other jobs wrote. The completion is moved out before it is called, so the run no longer
        // holds the caller's handler.
        if (left.fetch_sub(1, std::memory_order_acq_rel) == 1) std::exchange(complete, nullptr)();
    }
};

}  // namespace

asio::awaitable<std::optional<DbPool::EachOnIdle>> DbPool::run_each_on_idle(
    std::size_t n, std::function<void(Connection&, std::size_t)> work) {
    if (n == 0) co_return EachOnIdle{};
    std::vector<PoolEntry> entries;
    {
        std::lock_guard lock(m_);
        // All or nothing: the checks come before the first entry is taken, so a refusal leaves the
        // idle list untouched. With 4 idle and n at 2, the entries at 3 and 2 are examined, the
        // same two that pop_back then takes. They stay counted in size_.
        if (closed_ || !waiters_.empty() || idle_.size() < n) co_return std::nullopt;
        const auto now = PoolClock::now();
        const bool above_min = size_ > options_.min_connections;
        for (std::size_t i = 0; i < n; ++i)
            if (expired(idle_[idle_.size() - 1 - i], now, above_min)) co_return std::nullopt;
        entries.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
            entries.push_back(std::move(idle_.back()));
            idle_.pop_back();
        }
    }
    auto run = std::make_shared<EachRun>();
    run->entries = std::move(entries);
    run->failed.assign(n, 0);
    run->thrown.resize(n);
    run->work = std::move(work);
    run->left.store(n, std::memory_order_relaxed);
    std::vector<char> tests;
    for (const auto& e : run->entries)
        tests.push_back(options_.test_before_acquire && PoolClock::now() - e.last_used >= tested_after_idle);
    auto self = shared_from_this();
    // Named, not a temporary of the await: g++ 12 would destroy it twice.
    auto start = [run, self, tests = std::move(tests), n](auto handler) {
        // Posting to the handler's own executor makes the caller resume there and not on the
        // blocking thread that ended last.
        run->complete = [h = std::move(handler)]() mutable {
            auto ex = asio::get_associated_executor(h);
            asio::post(ex, std::move(h));
        };
        // Once the last job is posted the caller may go on, with this lambda gone: nothing of it
        // is read after that post.
        const std::size_t jobs = n;
        for (std::size_t i = 0; i < jobs; ++i)
            asio::post(base::task_runtime().blocking_pool(), [run, self, test = tests[i] != 0, i] {
                if (!self->check(run->entries[i], test)) {
                    run->failed[i] = 1;
                } else {
                    try {
                        run->work(run->entries[i].conn, i);
                    } catch (...) {
                        run->thrown[i] = std::current_exception();
                    }
                }
                run->part_ended();
            });
    };
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(std::move(start), asio::use_awaitable);
    EachOnIdle out;
    out.thrown = std::move(run->thrown);
    const auto now = PoolClock::now();
    // All parts have ended by now, so the entries are read without a lock. Each one leaves by
    // exactly one way, closed with its slot released or given back; a part whose work threw still
    // gives its connection back.
    for (std::size_t i = 0; i < n; ++i) {
        if (run->failed[i]) {
            out.unchecked.push_back(i);
            close_later(std::move(run->entries[i].conn));
            forget_one();
        } else {
            run->entries[i].last_used = now;
            give_back(std::move(run->entries[i]));
        }
    }
    co_return out;
}

SqlResult<void> PooledConnection::close() const {
    if (pool_) pool_->close();
    return {};
}

asio::awaitable<void> PooledConnection::close_and_wait() const {
    if (pool_) co_await pool_->close_and_wait();
}

}  // namespace corvo::dal
