#pragma once
// How often and after which pauses the tunnel repeats a failed connect: a capped exponential
// backoff with a jitter from the wall clock, a limit of retries, and a growing penalty when
// failures follow each other too quickly. The clocks are the policy's own, so tests can set them.

#include "corvo/base/log.hpp"
#include "corvo/base/duration_text.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>

namespace corvo::relay {

struct RetrySettings {
    std::chrono::nanoseconds initial_retry_delay = std::chrono::seconds(1);
    std::chrono::nanoseconds max_retry_delay = std::chrono::seconds(30);
    std::chrono::nanoseconds rapid_retry_window = std::chrono::seconds(5);
    double backoff_multiplier = 2.0;
    double jitter_factor = 0.1;
    double rapid_retry_backoff_base = 2.0;
    std::uint32_t max_retry_attempts = 5;
    std::uint32_t rapid_retry_threshold = 3;
};

struct RetryState {
    std::chrono::nanoseconds last_delay{0};
    std::chrono::nanoseconds total_delay{0};
    std::optional<std::chrono::steady_clock::time_point> last_retry_at;
    std::uint32_t retry_count = 0;
    std::uint32_t rapid_retry_count = 0;
};

struct RetryClocks {
    std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
    // Nanoseconds since the Unix epoch (negative before it).
    std::function<std::int64_t()> wall_ns = [] {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    std::function<boost::asio::awaitable<void>(std::chrono::nanoseconds)> sleep;  // none: a timer on the runtime
};

class RetryPolicy {
public:
    explicit RetryPolicy(RetrySettings settings = {}, RetryClocks clocks = {});

    std::chrono::nanoseconds backoff_delay(std::uint32_t retry_index) const;
    void record_retry(std::chrono::nanoseconds delay);
    std::chrono::nanoseconds rapid_retry_penalty();
    void reset() { state_ = RetryState{}; }
    // New settings; the bookkeeping stays.
    void set_settings(const RetrySettings& settings) { settings_ = settings; }

    const RetrySettings& settings() const { return settings_; }
    const RetryState& state() const { return state_; }
    boost::asio::awaitable<void> sleep(std::chrono::nanoseconds d) const;

private:
    RetrySettings settings_;
    RetryClocks clocks_;
    RetryState state_;
};

// Runs `operation` until it succeeds or the policy gives up (then its last error); `text` gives an
// error's display text.
template <class T, class E, class Operation, class Text>
boost::asio::awaitable<std::expected<T, E>> retry_with_backoff(RetryPolicy& policy, Operation operation, Text text) {
    while (true) {
        auto attempt = operation();
        std::expected<T, E> result = co_await std::move(attempt);
        const RetryState& state = policy.state();
        if (result) {
            if (state.retry_count > 0)
                CORVO_LOG_DEBUG("Operation succeeded after {} attempts (total elapsed: {})", state.retry_count + 1,
                                base::duration_text(state.total_delay));
            policy.reset();
            co_return result;
        }
        if (state.retry_count >= policy.settings().max_retry_attempts) {
            CORVO_LOG_WARN("Operation failed after {} attempts (total elapsed: {}): {}", state.retry_count + 1,
                           base::duration_text(state.total_delay), text(result.error()));
            co_return result;
        }
        if (auto penalty = policy.rapid_retry_penalty(); penalty.count() > 0) co_await policy.sleep(penalty);
        const auto delay = policy.backoff_delay(policy.state().retry_count);
        policy.record_retry(delay);
        CORVO_LOG_DEBUG("Operation failed (attempt {}/{}), retrying in {}: {}", policy.state().retry_count,
                        policy.settings().max_retry_attempts, base::duration_text(delay), text(result.error()));
        co_await policy.sleep(delay);
    }
}

}  // namespace corvo::relay
