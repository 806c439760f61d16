/*
 * Keeps the time each key was last allowed and refuses a key whose time is less than one interval
 * old. A check first sweeps expired entries, then decides and records under the same lock, so of
 * two simultaneous checks of a new key one passes. A refusal leaves the stored time alone, so
 * repeated attempts do not extend the wait.
 */
#include "infrastructure/common/rate_limiter.hpp"

#include "corvo/base/log.hpp"

#include <memory>

namespace corvo::common {

RateLimiter::RateLimiter(std::chrono::seconds interval, std::chrono::seconds expiry, Clock clock)
    : interval_(interval), expiry_(expiry), clock_(std::move(clock)) {}

bool RateLimiter::check(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto swept_at = clock_();
    for (auto it = entries_.begin(); it != entries_.end();) {
        // The first comparison spares times ahead of the clock, which a system clock set back can
        // leave behind.
        if (it->second <= swept_at && swept_at - it->second > expiry_) {
            it = entries_.erase(it);
            CORVO_LOG_DEBUG("[RateLimiter] removed expired key from cache");
        } else {
            ++it;
        }
    }
    auto now = clock_();
    auto found = entries_.find(key);
    // With 60 s, a key allowed at 0 is refused at 59 and allowed at 60. A stored time in the
    // future does not block; it is overwritten with now.
    if (found != entries_.end() && found->second <= now && now - found->second < interval_) return false;
    entries_.insert_or_assign(key, now);
    return true;
}

std::size_t RateLimiter::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

std::shared_ptr<RateLimiter> summary_rate_limiter() {
    static const auto* limiter =
        new std::shared_ptr<RateLimiter>(std::make_shared<RateLimiter>(std::chrono::seconds(60), std::chrono::seconds(86400)));
    return *limiter;
}

}  // namespace corvo::common
