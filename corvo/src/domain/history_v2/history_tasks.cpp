#include "domain/history_v2/history_tasks.hpp"

#include "corvo/base/cancellation.hpp"
#include "corvo/base/log.hpp"
#include "corvo/base/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <condition_variable>
#include <exception>
#include <mutex>

namespace corvo::history_v2 {
namespace {

namespace asio = boost::asio;

struct TaskSet {
    std::mutex m;
    std::condition_variable idle;
    std::size_t in_flight = 0;
    base::CancellationToken token;
};

TaskSet& tasks() {
    // Never destroyed: a task may end while the process exits.
    static auto* t = new TaskSet;
    return *t;
}

// Cancels the tasks still running when the library's static objects are destroyed (its unload).
struct CancelOnUnload {
    ~CancelOnUnload() { cancel_history_tasks(); }
} cancel_on_unload;

asio::awaitable<void> until_cancelled(base::CancellationToken token) { co_await token.cancelled(); }

asio::awaitable<void> run_owned(asio::awaitable<void> work, base::CancellationToken token) {
    using namespace asio::experimental::awaitable_operators;
    co_await (std::move(work) || until_cancelled(std::move(token)));
}

void task_ended(std::exception_ptr ep) {
    if (ep) {
        try {
            std::rethrow_exception(ep);
        } catch (const std::exception& e) {
            CORVO_LOG_ERROR("[HistoryV2] background task failed: {}", e.what());
        } catch (...) {
            CORVO_LOG_ERROR("[HistoryV2] background task failed");
        }
    }
    auto& t = tasks();
    std::lock_guard lock(t.m);
    if (--t.in_flight == 0) t.idle.notify_all();
}

}  // namespace

void spawn_history_task(asio::awaitable<void> work) {
    auto& t = tasks();
    base::CancellationToken token;
    {
        std::lock_guard lock(t.m);
        ++t.in_flight;
        token = t.token;
    }
    asio::co_spawn(base::task_runtime().executor(), run_owned(std::move(work), std::move(token)), task_ended);
}

std::size_t history_tasks_in_flight() {
    auto& t = tasks();
    std::lock_guard lock(t.m);
    return t.in_flight;
}

bool wait_history_tasks_idle(std::chrono::milliseconds within) {
    auto& t = tasks();
    std::unique_lock lock(t.m);
    return t.idle.wait_for(lock, within, [&] { return t.in_flight == 0; });
}

void cancel_history_tasks() {
    auto& t = tasks();
    base::CancellationToken old;
    {
        std::lock_guard lock(t.m);
        old = t.token;
        t.token = base::CancellationToken();
    }
    old.cancel();
}

}  // namespace corvo::history_v2
