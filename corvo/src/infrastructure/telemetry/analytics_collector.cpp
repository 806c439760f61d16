#include "infrastructure/telemetry/analytics_collector.hpp"

#include "infrastructure/telemetry/background.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvo::telemetry {

struct AnalyticsEventCollector::State {
    Sink sink;
    boost::asio::any_io_executor executor;
    std::chrono::milliseconds delay;
    std::mutex queue_mutex;
    std::vector<QuenbyEvent> queue;
    std::mutex scheduled_mutex;
    bool scheduled = false;

    std::vector<QuenbyEvent> take() {
        std::lock_guard lock(queue_mutex);
        return std::exchange(queue, {});
    }
};

namespace {

// The one pending delayed flush: it owns the state it needs and ends after one batch.
boost::asio::awaitable<void> delayed_flush(std::shared_ptr<AnalyticsEventCollector::State> state) {
    boost::asio::steady_timer timer(state->executor, state->delay);
    co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    // Cleared before the queue is taken: an event pushed after the take then schedules the next
    // flush instead of waiting, unsent, for some later push.
    {
        std::lock_guard lock(state->scheduled_mutex);
        state->scheduled = false;
    }
    auto batch = state->take();
    if (!batch.empty()) state->sink(std::move(batch));
}

}  // namespace

AnalyticsEventCollector::AnalyticsEventCollector(Sink sink, boost::asio::any_io_executor executor,
                                                 std::chrono::milliseconds delay)
    : state_(std::make_shared<State>()) {
    state_->sink = std::move(sink);
    state_->executor = std::move(executor);
    state_->delay = delay;
}

void AnalyticsEventCollector::push(QuenbyEvent event) {
    {
        std::lock_guard lock(state_->queue_mutex);
        state_->queue.push_back(std::move(event));
    }
    std::lock_guard lock(state_->scheduled_mutex);
    if (state_->scheduled) return;
    state_->scheduled = true;
    spawn_background(delayed_flush(state_), state_->executor);
}

void AnalyticsEventCollector::flush() {
    auto batch = state_->take();
    if (!batch.empty()) state_->sink(std::move(batch));
}

}  // namespace corvo::telemetry
