#pragma once
// How many of a run's framework events its reader has not taken yet, so that the run's fastest
// sender, the model stream, can wait while the reader is far behind instead of piling up an
// update for every token. Every send is counted; only a sender that asks for room waits. Pacing
// holds only while the reader reports what it takes: before its first take and once it has
// stopped reading, nobody waits.

#include "corvo/base/cancellation.hpp"
#include "corvo/base/notifier.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace corvo::framework::agent {

class EventBacklog {
public:
    // A waiting sender goes on once the backlog is down to `resume_at`; it waits from `wait_at`.
    explicit EventBacklog(std::size_t wait_at = 64, std::size_t resume_at = 32);

    void sent();
    void taken();
    void stopped_reading();

    // Whether a sender that can wait should wait now.
    bool over() const;
    // Returns once the backlog is down to `resume_at`, the reader has stopped, or `stop` is
    // cancelled.
    boost::asio::awaitable<void> room(base::CancellationToken stop);

private:
    bool below_resume() const;

    const std::int64_t wait_at_;
    const std::int64_t resume_at_;
    std::atomic<std::int64_t> unread_{0};
    std::atomic<bool> reading_{false};
    std::atomic<int> waiters_{0};
    base::Notifier changed_;
};

}  // namespace corvo::framework::agent
