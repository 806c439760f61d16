#pragma once
// The blocking pool: threads for file, process and SQLite work that must not hold a runtime
// worker. A thread starts when work is queued and no thread is idle, up to a bound; a thread that
// stays idle for the retire period ends. An idle pool has no thread that wakes on its own. A thread
// that runs out of jobs looks for the next one a short while before it sleeps (one thread at a
// time, while that pays): a task's database reads and writes come one after another, and each
// would otherwise wake a thread whose CPU has gone idle. A sleeping thread is woken through a word
// of its own, never through one condition variable shared by all: with one, waking a thread could
// wait until the thread woken before it had been given a CPU.
//
// It is an asio execution context: `asio::post(pool, f)` runs f on one of its threads.

#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace corvo::base {

class IdleLooking;

class BlockingPool : public boost::asio::execution_context {
public:
    class executor_type;

    explicit BlockingPool(std::size_t max_threads,
                          std::chrono::milliseconds idle_retire = std::chrono::seconds(60));
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    executor_type get_executor() noexcept;

    // Queues a job; a job that throws is logged and its thread goes on. Dropped after stop().
    void submit(std::move_only_function<void()> job);

    // Lets the running jobs finish, drops the queued ones, and ends every thread. join() waits
    // for them.
    void stop();
    void join();
    // join() for at most `within`: false when a thread is still in its job then (it is left to
    // end by itself, and a later join() waits for it).
    bool join_for(std::chrono::milliseconds within);
    // After stop(): takes jobs again, starting threads for them as before.
    void restart();

    struct Stats {
        std::size_t threads = 0;  // started and not yet ended
        std::size_t idle = 0;     // of those, waiting for work
        std::size_t queued = 0;   // jobs no thread has taken yet
    };
    Stats stats() const;
    std::size_t max_threads() const { return max_threads_; }

private:
    struct Sleeper;  // a thread asleep in the pool, with the word it is woken by

    void run(std::list<std::thread>::iterator self);
    // With the lock held: puts this thread to sleep until a job or stop() wakes it, or until the
    // retire period has passed (false then, unless there is work or the pool stops).
    bool sleep(std::unique_lock<std::mutex>& lock, Sleeper& me);
    // With the lock held and no job queued: looks for a job for a while, the lock released
    // meanwhile. True when there is a job (or the pool stops) once the lock is taken again.
    bool look(std::unique_lock<std::mutex>& lock, std::chrono::steady_clock::time_point since);
    std::vector<std::thread> take_finished();  // with the lock held

    const std::size_t max_threads_;
    const std::chrono::milliseconds idle_retire_;
    mutable std::mutex m_;
    std::condition_variable ended_;  // a thread has left run()
    std::deque<std::move_only_function<void()>> jobs_;
    std::list<std::thread> threads_;
    std::vector<std::list<std::thread>::iterator> finished_;  // ended, to be joined
    std::size_t running_ = 0;
    std::size_t idle_ = 0;     // the looking thread among them
    bool looking_ = false;
    std::vector<Sleeper*> sleeping_;  // asleep and not yet woken, the most recent last
    std::size_t coming_ = 0;          // threads woken or started that have not taken the lock since
    std::atomic<std::size_t> queued_{0};  // jobs_.size(), for the looking thread
    std::unique_ptr<IdleLooking> looks_;
    bool stopping_ = false;
};

class BlockingPool::executor_type {
public:
    explicit executor_type(BlockingPool& pool) noexcept : pool_(&pool) {}

    BlockingPool& query(boost::asio::execution::context_t) const noexcept { return *pool_; }
    static constexpr boost::asio::execution::blocking_t query(boost::asio::execution::blocking_t) noexcept {
        return boost::asio::execution::blocking.never;
    }
    executor_type require(boost::asio::execution::blocking_t::never_t) const noexcept { return *this; }

    template <class F>
    void execute(F&& f) const {
        pool_->submit(std::move_only_function<void()>(std::forward<F>(f)));
    }

    friend bool operator==(const executor_type& a, const executor_type& b) noexcept { return a.pool_ == b.pool_; }
    friend bool operator!=(const executor_type& a, const executor_type& b) noexcept { return a.pool_ != b.pool_; }

private:
    BlockingPool* pool_;
};

inline BlockingPool::executor_type BlockingPool::get_executor() noexcept { return executor_type(*this); }

}  // namespace corvo::base
