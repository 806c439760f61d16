#pragma once
// The task runtime (one io_context run by worker threads with 8 MiB stacks) and the blocking
// pool, for file, process and queue waits that must not hold a runtime worker.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>
#include <memory>
#include <thread>
#include <type_traits>
#include <vector>

namespace corvo::base {

namespace asio = boost::asio;

class Runtime {
public:
    explicit Runtime(std::size_t workers = 0, std::size_t blocking_threads = 64);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::io_context& io() { return io_; }
    asio::io_context::executor_type executor() { return io_.get_executor(); }
    asio::thread_pool& blocking_pool() { return blocking_; }

    // True on one of this runtime's worker threads.
    bool on_worker_thread() const;

    void stop();

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    asio::thread_pool blocking_;
    std::vector<pthread_t> threads_;
};

// The process-wide runtime, built on first use.
Runtime& task_runtime();

// Runs `f` on the blocking pool and resumes the caller on its own executor. An exception thrown
// by `f` (a failed job) comes back as an exception from the await.
template <class F>
asio::awaitable<std::invoke_result_t<F>> run_blocking(asio::thread_pool& pool, F f) {
    using R = std::invoke_result_t<F>;
    co_return co_await asio::co_spawn(
        pool.get_executor(), [f = std::move(f)]() mutable -> asio::awaitable<R> { co_return f(); },
        asio::use_awaitable);
}

template <class F>
asio::awaitable<std::invoke_result_t<F>> run_blocking(F f) {
    co_return co_await run_blocking(task_runtime().blocking_pool(), std::move(f));
}

}  // namespace corvo::base
