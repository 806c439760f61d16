#include "corvo/base/blocking_pool.hpp"

#include "corvo/base/log.hpp"

#include "idle_looking.hpp"

#include <algorithm>
#include <exception>
#include <optional>

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace corvo::base {
namespace {

using clock = std::chrono::steady_clock;

// How long a thread goes on looking for a job after its last one: about the time a task takes
// between two of its database jobs (the first's result handed back, the next statement built).
constexpr auto look_for = std::chrono::microseconds(250);

}  // namespace

// Its word is 0 while it sleeps and is set to 1, under the pool's lock, by whoever wakes it, who
// then wakes the futex once the lock is released. The word sits on the sleeping thread's stack,
// which outlives that late wake: the thread ends only after a retire period without work, or once
// stop() has woken it.
struct BlockingPool::Sleeper {
    std::atomic<std::uint32_t> word{0};
    static_assert(std::atomic<std::uint32_t>::is_always_lock_free && sizeof(word) == sizeof(std::uint32_t));

    std::uint32_t* raw() { return reinterpret_cast<std::uint32_t*>(&word); }
    // Sleeps while the word is 0, until `deadline`.
    void wait_until(clock::time_point deadline) {
        while (word.load(std::memory_order_acquire) == 0) {
            const auto left = deadline - clock::now();
            if (left <= clock::duration::zero()) return;
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            timespec rel{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
            ::syscall(SYS_futex, raw(), FUTEX_WAIT_PRIVATE, 0u, &rel, nullptr, 0);
        }
    }
    void wake() { ::syscall(SYS_futex, raw(), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0); }
};

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds idle_retire)
    : max_threads_(max_threads == 0 ? 1 : max_threads),
      idle_retire_(idle_retire),
      looks_(std::make_unique<IdleLooking>(look_for, look_for)) {}

BlockingPool::~BlockingPool() {
    stop();
    join();
}

void BlockingPool::submit(std::move_only_function<void()> job) {
    Sleeper* woken = nullptr;
    std::vector<std::thread> ended;
    {
        std::lock_guard lock(m_);
        if (stopping_) return;
        jobs_.push_back(std::move(job));
        queued_.store(jobs_.size(), std::memory_order_release);
        // The threads already on their way each take one of the queued jobs: the looking one
        // without being woken, and those woken or started for earlier jobs.
        if (jobs_.size() > coming_ + (looking_ ? 1u : 0u)) {
            if (!sleeping_.empty()) {
                woken = sleeping_.back();
                sleeping_.pop_back();
                woken->word.store(1, std::memory_order_release);
                ++coming_;
            } else if (running_ < max_threads_) {
                ++running_;
                ++coming_;
                auto self = threads_.emplace(threads_.end());
                *self = std::thread([this, self] { run(self); });
            }
        }
        ended = take_finished();
    }
    // After the lock is released: a thread woken under it would only wait again for the lock.
    if (woken) woken->wake();
    for (auto& t : ended) t.join();
}

void BlockingPool::run(std::list<std::thread>::iterator self) {
    ::pthread_setname_np(pthread_self(), "corvo-blocking");
    Sleeper me;
    std::unique_lock lock(m_);
    --coming_;  // started for a job
    std::optional<clock::time_point> done;  // when this thread's last job ended
    for (;;) {
        if (stopping_) break;
        if (!jobs_.empty()) {
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            queued_.store(jobs_.size(), std::memory_order_release);
            lock.unlock();
            looks_->took_work(clock::now());
            try {
                job();
            } catch (const std::exception& e) {
                CORVO_LOG_ERROR("blocking job failed: {}", e.what());
            } catch (...) {
                CORVO_LOG_ERROR("blocking job failed with an unknown exception");
            }
            job = nullptr;  // its captures go before the lock is taken again
            done = clock::now();
            lock.lock();
            continue;
        }
        if (done && look(lock, *std::exchange(done, std::nullopt))) continue;
        if (!sleep(lock, me)) break;  // idle for the whole period: this thread retires
    }
    --running_;
    finished_.push_back(self);
    ended_.notify_all();
}

bool BlockingPool::sleep(std::unique_lock<std::mutex>& lock, Sleeper& me) {
    me.word.store(0, std::memory_order_relaxed);
    sleeping_.push_back(&me);
    ++idle_;
    const auto deadline = clock::now() + idle_retire_;
    lock.unlock();
    me.wait_until(deadline);
    lock.lock();
    --idle_;
    if (me.word.load(std::memory_order_relaxed) != 0) {
        --coming_;
        return true;
    }
    std::erase(sleeping_, &me);
    return stopping_ || !jobs_.empty();
}

bool BlockingPool::look(std::unique_lock<std::mutex>& lock, clock::time_point since) {
    if (looking_ || !looks_->worth_looking()) {
        looks_->ran_out(since);
        return false;
    }
    looking_ = true;
    ++idle_;
    lock.unlock();
    const auto until = since + looks_->window();
    for (auto last = clock::now(); queued_.load(std::memory_order_acquire) == 0;) {
        ::sched_yield();
        const auto now = clock::now();
        if (now - last > busy_machine || now >= until) break;
        last = now;
    }
    lock.lock();
    looking_ = false;
    --idle_;
    if (stopping_ || !jobs_.empty()) return true;
    looks_->ran_out(since);
    return false;
}

std::vector<std::thread> BlockingPool::take_finished() {
    std::vector<std::thread> out;
    if (stopping_) return out;  // join() owns the threads then
    for (auto it : finished_) {
        out.push_back(std::move(*it));
        threads_.erase(it);
    }
    finished_.clear();
    return out;
}

void BlockingPool::stop() {
    std::deque<std::move_only_function<void()>> dropped;
    std::vector<Sleeper*> woken;
    {
        std::lock_guard lock(m_);
        stopping_ = true;
        dropped.swap(jobs_);
        queued_.store(0, std::memory_order_release);
        woken.swap(sleeping_);
        for (auto* sleeper : woken) sleeper->word.store(1, std::memory_order_release);
        coming_ += woken.size();
    }
    for (auto* sleeper : woken) sleeper->wake();
}

void BlockingPool::join() {
    std::list<std::thread> all;
    {
        std::lock_guard lock(m_);
        all.splice(all.end(), threads_);
    }
    for (auto& t : all) {
        if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
        else if (t.joinable()) t.detach();  // join() called from a job of this pool: the thread ends by itself
    }
    std::lock_guard lock(m_);
    finished_.clear();
}

bool BlockingPool::join_for(std::chrono::milliseconds within) {
    std::vector<std::thread> ended;
    bool all = false;
    {
        std::unique_lock lock(m_);
        all = ended_.wait_for(lock, std::min<std::chrono::milliseconds>(within, std::chrono::hours(24)),
                              [this] { return running_ == 0; });
        // A job of this pool that waits keeps its own thread for a later join().
        std::vector<std::list<std::thread>::iterator> own;
        for (auto it : finished_) {
            if (it->get_id() == std::this_thread::get_id()) {
                own.push_back(it);
                continue;
            }
            ended.push_back(std::move(*it));
            threads_.erase(it);
        }
        finished_ = std::move(own);
    }
    for (auto& t : ended) t.join();
    return all;
}

void BlockingPool::restart() {
    std::lock_guard lock(m_);
    stopping_ = false;
}

BlockingPool::Stats BlockingPool::stats() const {
    std::lock_guard lock(m_);
    return {running_, idle_, jobs_.size()};
}

}  // namespace corvo::base
