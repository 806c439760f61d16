#include "framework/agent/job_clock.hpp"

#include "corvo/base/deadline.hpp"
#include "corvo/base/notifier.hpp"

#include <mutex>
#include <optional>

namespace corvo::framework::agent {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

struct JobClock::State {
    std::mutex m;
    Clock::duration limit{};
    // Run time up to the last stop, and since when the clock runs again.
    Clock::duration used{};
    std::optional<Clock::time_point> running_since;
    bool started = false;
    int holds = 0;
    base::Notifier changed;

    void stop_locked(Clock::time_point now) {
        if (running_since) used += now - *running_since;
        running_since.reset();
    }
};

JobClock::JobClock(std::chrono::milliseconds limit) : state_(std::make_shared<State>()) { state_->limit = limit; }

std::shared_ptr<void> JobClock::hold() const {
    {
        std::lock_guard lock(state_->m);
        if (state_->holds++ == 0) state_->stop_locked(Clock::now());
    }
    state_->changed.notify_all();
    return std::shared_ptr<void>(nullptr, [state = state_](void*) {
        {
            std::lock_guard lock(state->m);
            if (--state->holds == 0 && state->started) state->running_since = Clock::now();
        }
        state->changed.notify_all();
    });
}

asio::awaitable<void> JobClock::run_out() const {
    {
        std::lock_guard lock(state_->m);
        state_->started = true;
        if (state_->holds == 0) state_->running_since = Clock::now();
    }
    for (;;) {
        // Asked for before the state is read, so that no change in between goes unseen.
        auto change = state_->changed.wait();
        std::optional<Clock::duration> left;
        {
            std::lock_guard lock(state_->m);
            if (state_->holds == 0) {
                const auto now = Clock::now();
                left = state_->limit - state_->used - (now - *state_->running_since);
            }
        }
        if (!left) {
            co_await std::move(change);
            continue;
        }
        if (*left <= Clock::duration::zero()) co_return;
        // Either the time runs out (seen on the next round) or the clock changed.
        (void)co_await base::within(*left, std::move(change));
    }
}

}  // namespace corvo::framework::agent
