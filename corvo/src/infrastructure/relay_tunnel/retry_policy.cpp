/*
 * Computes how long to wait between attempts and keeps the running retry counts. The exponential
 * delay comes from the attempt number and the settings alone, apart from jitter taken from the
 * wall clock, while the penalty for rapid retries depends on state left by earlier calls. Neither
 * calculation waits; sleep does that separately.
 */
#include "infrastructure/relay_tunnel/retry_policy.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

namespace corvo::relay {

namespace {

std::uint64_t whole_ms(std::chrono::nanoseconds d) {
    // Fractions are dropped, and a negative duration becomes 0 rather than wrapping to a huge
    // unsigned value.
    return d.count() <= 0 ? 0 : static_cast<std::uint64_t>(d.count() / 1'000'000);
}

// A non-negative count of a double, cut; beyond the range the largest one.
std::uint64_t cut(double v) {
    // Written as a negation so that NaN, which fails every comparison, also gives 0.
    if (!(v > 0)) return 0;
    if (v >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(v);
}

std::chrono::nanoseconds milliseconds_capped(std::uint64_t ms) {
    // Nanoseconds are held in 64 bits, so a larger millisecond count would overflow in the
    // conversion on return.
    constexpr std::uint64_t most = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1'000'000);
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(ms, most)));
}

}  // namespace

RetryPolicy::RetryPolicy(RetrySettings settings, RetryClocks clocks) : settings_(settings), clocks_(std::move(clocks)) {}

std::chrono::nanoseconds RetryPolicy::backoff_delay(std::uint32_t n) const {
    if (n == 0) return settings_.initial_retry_delay;
    // The exponent is n - 1, so attempt 1 still waits the initial delay: with 1000 ms and a
    // multiplier of 1.5, n = 3 gives 2250 ms.
    double delay = static_cast<double>(whole_ms(settings_.initial_retry_delay)) *
                   std::pow(settings_.backoff_multiplier, static_cast<double>(n - 1));
    delay = std::min(delay, static_cast<double>(whole_ms(settings_.max_retry_delay)));
    // Applied after the cap, so the result can exceed max_retry_delay. The offset runs from -0.5
    // to 0.499: 2000 ms with factor 0.2 and a remainder of 750 becomes 2100 ms.
    if (settings_.jitter_factor > 0) {
        const std::int64_t wall = clocks_.wall_ns();
        const double offset = wall < 0 ? -0.5 : static_cast<double>(wall % 1000) / 1000.0 - 0.5;
        delay += settings_.jitter_factor * delay * offset;
    }
    return milliseconds_capped(cut(delay));
}

void RetryPolicy::record_retry(std::chrono::nanoseconds delay) {
    ++state_.retry_count;
    state_.last_delay = delay;
    state_.total_delay += delay;
}

// Each call stamps the time and may raise the count, so call it once per retry. The first call has
// no earlier stamp and returns zero.
std::chrono::nanoseconds RetryPolicy::rapid_retry_penalty() {
    const auto now = clocks_.now();
    std::chrono::nanoseconds penalty{0};
    if (state_.last_retry_at) {
        const auto gap = std::max(std::chrono::nanoseconds(now - *state_.last_retry_at), std::chrono::nanoseconds(0));
        if (gap < settings_.rapid_retry_window) {
            ++state_.rapid_retry_count;
            if (state_.rapid_retry_count > settings_.rapid_retry_threshold) {
                // With threshold 3 and base 2, the fourth rapid retry costs 2 s and the fifth 4 s,
                // up to 64 s.
                const double raw = std::pow(settings_.rapid_retry_backoff_base,
                                            static_cast<double>(state_.rapid_retry_count - settings_.rapid_retry_threshold));
                penalty = std::chrono::seconds(static_cast<std::int64_t>(std::min<std::uint64_t>(cut(raw), 64)));
                CORVO_LOG_WARN("Too many consecutive retries ({}) in short time, applying additional backoff: {}",
                               state_.rapid_retry_count, base::duration_text(penalty));
            }
        } else {
            state_.rapid_retry_count = 0;
        }
    }
    state_.last_retry_at = now;
    return penalty;
}

boost::asio::awaitable<void> RetryPolicy::sleep(std::chrono::nanoseconds d) const {
    if (clocks_.sleep) {
        co_await clocks_.sleep(d);
        co_return;
    }
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace corvo::relay
