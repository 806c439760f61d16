#include "corvo/base/task_set.hpp"

#include "corvo/base/cancellation.hpp"
#include "corvo/base/log.hpp"
#include "corvo/base/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <condition_variable>
#include <exception>
#include <mutex>

namespace corvo::base {

namespace asio = boost::asio;

struct TaskSet::State {
    std::string tag;
    mutable std::mutex m;
    mutable std::condition_variable idle;
    std::size_t in_flight = 0;
    CancellationToken token;

    void ended(std::exception_ptr ep) {
        if (ep) {
            try {
                std::rethrow_exception(ep);
            } catch (const std::exception& e) {
                CORVO_LOG_ERROR("{} background task failed: {}", tag, e.what());
            } catch (...) {
                CORVO_LOG_ERROR("{} background task failed", tag);
            }
        }
        std::lock_guard lock(m);
        if (--in_flight == 0) idle.notify_all();
    }
};

namespace {

asio::awaitable<void> until_cancelled(CancellationToken token) { co_await token.cancelled(); }

asio::awaitable<void> run_owned(asio::awaitable<void> work, CancellationToken token) {
    using namespace asio::experimental::awaitable_operators;
    co_await (std::move(work) || until_cancelled(std::move(token)));
}

}  // namespace

TaskSet::TaskSet(std::string tag) : state_(std::make_shared<State>()) { state_->tag = std::move(tag); }

TaskSet::~TaskSet() { cancel_all(); }

void TaskSet::spawn(asio::awaitable<void> work) { spawn(std::move(work), own_strand(task_runtime().executor())); }

void TaskSet::spawn(asio::awaitable<void> work, asio::any_io_executor beside) {
    CancellationToken token;
    {
        std::lock_guard lock(state_->m);
        ++state_->in_flight;
        token = state_->token;
    }
    auto done = [state = state_](std::exception_ptr ep) { state->ended(ep); };
    asio::co_spawn(std::move(beside), run_owned(std::move(work), std::move(token)), std::move(done));
}

std::size_t TaskSet::in_flight() const {
    std::lock_guard lock(state_->m);
    return state_->in_flight;
}

bool TaskSet::wait_idle(std::chrono::milliseconds within) const {
    std::unique_lock lock(state_->m);
    return state_->idle.wait_for(lock, within, [&] { return state_->in_flight == 0; });
}

void TaskSet::cancel_all() {
    CancellationToken old;
    {
        std::lock_guard lock(state_->m);
        old = state_->token;
        state_->token = CancellationToken();
    }
    old.cancel();
}

}  // namespace corvo::base
