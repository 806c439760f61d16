#pragma once
// The analytics event collector: events are kept in memory and handed to the sink as one batch a
// few seconds after the first event of a burst, or at once on flush. It also holds the analytics
// context that the reporting reads when it builds a batch.

#include "infrastructure/telemetry/quenby.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace corvo::telemetry {

class AnalyticsEventCollector final : public QuenbyCollector {
public:
    // Receives each batch; it starts the sending and returns at once. Called with no lock held.
    using Sink = std::function<void(std::vector<QuenbyEvent>)>;

    AnalyticsEventCollector(Sink sink, boost::asio::any_io_executor executor,
                            std::chrono::milliseconds delay = std::chrono::seconds(5));

    // Queues the event; the first push of a batch starts the delayed flush.
    void push(QuenbyEvent event) override;
    // Hands everything queued to the sink now; a pending delayed flush then finds nothing.
    void flush();

    struct State;

private:
    std::shared_ptr<State> state_;
};

// The analytics context beside the collector: empty until first set, read as a copy.
template <class Context>
class AnalyticsContextSlot {
public:
    Context get() const {
        std::lock_guard lock(m_);
        return value_;
    }
    void set(Context value) {
        std::lock_guard lock(m_);
        value_ = std::move(value);
    }

private:
    mutable std::mutex m_;
    Context value_{};
};

}  // namespace corvo::telemetry
