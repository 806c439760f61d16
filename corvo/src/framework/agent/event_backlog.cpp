#include "framework/agent/event_backlog.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace corvo::framework::agent {

using namespace boost::asio::experimental::awaitable_operators;

EventBacklog::EventBacklog(std::size_t wait_at, std::size_t resume_at)
    : wait_at_(static_cast<std::int64_t>(wait_at)), resume_at_(static_cast<std::int64_t>(resume_at)) {}

void EventBacklog::sent() { unread_.fetch_add(1, std::memory_order_relaxed); }

// The count is read after the waiters (and they register before they look at it), so a waiter
// that found the backlog too long is always woken once it falls to its resume mark.
void EventBacklog::taken() {
    const std::int64_t left = unread_.fetch_sub(1, std::memory_order_seq_cst) - 1;
    if (!reading_.load(std::memory_order_relaxed)) reading_.store(true, std::memory_order_relaxed);
    if (left <= resume_at_ && waiters_.load(std::memory_order_seq_cst) > 0) changed_.notify_all();
}

void EventBacklog::stopped_reading() {
    reading_.store(false, std::memory_order_seq_cst);
    if (waiters_.load(std::memory_order_seq_cst) > 0) changed_.notify_all();
}

bool EventBacklog::over() const {
    return reading_.load(std::memory_order_relaxed) && unread_.load(std::memory_order_relaxed) >= wait_at_;
}

bool EventBacklog::below_resume() const {
    return !reading_.load(std::memory_order_seq_cst) || unread_.load(std::memory_order_seq_cst) <= resume_at_;
}

boost::asio::awaitable<void> EventBacklog::room(base::CancellationToken stop) {
    if (!over()) co_return;
    waiters_.fetch_add(1, std::memory_order_seq_cst);
    struct Leave {
        std::atomic<int>& waiters;
        ~Leave() { waiters.fetch_sub(1, std::memory_order_seq_cst); }
    } leave{waiters_};
    while (!stop.is_cancelled()) {
        auto wake = changed_.wait();  // asked for before the look, so no change between is missed
        if (below_resume()) co_return;
        co_await (std::move(wake) || stop.cancelled());
    }
}

}  // namespace corvo::framework::agent
