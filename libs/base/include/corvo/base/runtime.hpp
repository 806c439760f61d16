#pragma once
// The task runtime (one io_context run by worker threads with 8 MiB stacks) and the blocking
// pool, for file, process and SQLite work that must not hold a runtime worker. Waiting for a
// message or an event is never blocking work: it awaits a channel on the runtime.

#include "corvo/base/blocking_pool.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <atomic>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <string>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <thread>
#include <type_traits>
#include <vector>

namespace corvo::base {

namespace asio = boost::asio;

class Runtime {
public:
    // 0 sizes from the machine: a worker per usable CPU (at least 2), and up to four blocking
    // threads per CPU (16 to 256), started on demand.
    explicit Runtime(std::size_t workers = 0, std::size_t blocking_threads = 0);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::io_context& io() { return io_; }
    asio::io_context::executor_type executor() { return io_.get_executor(); }
    BlockingPool& blocking_pool() { return blocking_; }

    // True on one of this runtime's worker threads.
    bool on_worker_thread() const;

    // An io_context run by one thread of its own, named `name` (at most 15 characters), started on
    // first use and stopped and joined with the workers. It lives as long as the runtime.
    asio::io_context& dedicated(const std::string& name);

    // Ends the workers, then the dedicated threads, then the blocking pool: the handlers and jobs
    // under way finish, and what is queued or posted afterwards never runs. Threads still busy
    // after `within` are left to end by themselves; false then.
    bool stop(std::chrono::milliseconds within = std::chrono::milliseconds::max());

    // Like stop(), but for a while: the workers, dedicated threads and blocking pool end and are
    // joined, the handlers queued or posted meanwhile wait (queued blocking jobs are dropped), and
    // resume() starts the threads again. False when a thread was still busy after `within`; a
    // worker still busy is joined by the next resume().
    bool pause(std::chrono::milliseconds within = std::chrono::milliseconds::max());
    // Starts the threads again after pause(); nothing otherwise.
    void resume();
    bool paused() const { return paused_.load(std::memory_order_acquire); }
    // pause() for good: resume() and dedicated() start no thread afterwards.
    bool halt(std::chrono::milliseconds within = std::chrono::milliseconds::max());
    bool halted() const { return halting_.load(std::memory_order_acquire); }

    struct Dedicated;  // defined beside the runtime's code

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    BlockingPool blocking_;
    std::size_t workers_ = 0;
    std::vector<pthread_t> threads_;
    std::mutex pause_m_;                // pause() and resume() one at a time
    std::atomic<bool> paused_{false};
    bool halted_ = false;               // guarded by pause_m_ and dedicated_m_ (set under both)
    std::atomic<bool> halting_{false};
    std::vector<pthread_t> lingering_;  // workers still busy when a pause gave up on them
    std::mutex dedicated_m_;
    bool stopped_ = false;  // guarded by dedicated_m_
    std::map<std::string, std::unique_ptr<Dedicated>, std::less<>> dedicated_;
};

// The process-wide runtime, built on first use and never destroyed: work that ends while the
// process exits may still post to it. After end_task_runtime() the next call starts its threads
// again.
//
// When the process exits (exit() or a return from main) without the library's shutdown, or the
// module is unloaded, the runtime halts before the statics built before it go: its threads end
// and are joined (for at most CORVO_SHUTDOWN_WAIT_MS) and never start again. An exit clean-up
// registered after the runtime was built runs before that halt, so a library whose set-up
// registers one (curl's TLS library) is set up while the program loads. A forked child, where the
// runtime's threads do not exist, does not halt it.
Runtime& task_runtime();

// Pauses the process-wide runtime, if it was ever built: its workers, dedicated threads and
// blocking pool are stopped and joined, so that no thread of it runs once the host has shut the
// library down (and unloads it, or exits and destroys its statics). What is posted afterwards
// waits for the next task_runtime() call, which starts the threads again.
bool end_task_runtime(std::chrono::milliseconds within);

// True once the process-wide runtime has halted at exit: what is posted to it never runs, so a
// destructor that would wait for work on it to end must not wait.
bool task_runtime_halted();

// A new strand over the threads behind `ex` (a strand `ex` already is, is unwrapped first). Spawn a
// task on a strand of its own: the branches of its awaits then never run on two threads at once,
// so a cancellation that one branch emits (`||`, parallel groups) cannot race the branch it stops.
asio::any_io_executor own_strand(const asio::any_io_executor& ex);
// The executor behind `ex`: the one a strand runs on, or `ex` itself.
asio::any_io_executor threads_of(const asio::any_io_executor& ex);
// `ex` when it is a strand, else nothing.
std::optional<asio::any_io_executor> strand_of(const asio::any_io_executor& ex);

// The CPUs this process may run on.
std::size_t usable_cpus();

// Blocking work that a task awaits, counted while this lives (from before the work is queued until
// after its completion has been queued for the task, or the work was dropped): while some is under
// way, one worker goes on looking for that completion instead of sleeping, for a few milliseconds
// at most after such work last began or ended, so the task resumes without waiting for a sleeping
// worker to wake.
class AwaitedBlocking {
public:
    AwaitedBlocking();
    AwaitedBlocking(AwaitedBlocking&& o) noexcept : live_(std::exchange(o.live_, false)) {}
    AwaitedBlocking& operator=(AwaitedBlocking&&) = delete;
    ~AwaitedBlocking();

private:
    bool live_ = true;
};

// Runs `f` on the blocking pool and resumes the caller on its own executor; the result is always
// set (the optional only lets the result type lack a default). An exception thrown by `f` (a failed
// job) comes back as an exception from the await.
//
// Pass `f` as a named, moved variable: g++ 12 destroys a lambda temporary that sits in a co_await
// expression twice. For the same reason this is not a coroutine that takes `f` by value.
template <class F, class R = std::invoke_result_t<F&>>
asio::awaitable<std::optional<R>> run_blocking(BlockingPool& pool, F&& f) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, std::optional<R>)>(
        [&pool](auto handler, auto fn) {
            asio::post(pool, [h = std::move(handler), fn = std::move(fn), awaited = AwaitedBlocking()]() mutable {
                std::exception_ptr ep;
                std::optional<R> r;
                try {
                    r.emplace(fn());
                } catch (...) {
                    ep = std::current_exception();
                }
                auto ex = asio::get_associated_executor(h);
                asio::post(ex, [h = std::move(h), ep, r = std::move(r)]() mutable { std::move(h)(ep, std::move(r)); });
            });
        },
        asio::use_awaitable, std::forward<F>(f));
}

template <class F, class R = std::invoke_result_t<F&>>
asio::awaitable<std::optional<R>> run_blocking(F&& f) {
    return run_blocking(task_runtime().blocking_pool(), std::forward<F>(f));
}

}  // namespace corvo::base
