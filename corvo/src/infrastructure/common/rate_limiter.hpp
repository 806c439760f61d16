#pragma once
// Allows one request per key within an interval; entries older than the expiry are swept.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace corvo::common {

class RateLimiter {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    RateLimiter(std::chrono::seconds interval, std::chrono::seconds expiry, Clock clock = &std::chrono::system_clock::now);

    // True when the key is allowed now; an allowed key's time is set to now.
    bool check(const std::string& key);

    std::chrono::seconds interval() const { return interval_; }
    std::size_t size() const;

private:
    std::chrono::seconds interval_;
    std::chrono::seconds expiry_;
    Clock clock_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::chrono::system_clock::time_point> entries_;
};

// The process-wide limiter of "get_recent_summary": 60 s per project, entries dropped after a day.
std::shared_ptr<RateLimiter> summary_rate_limiter();

}  // namespace corvo::common
