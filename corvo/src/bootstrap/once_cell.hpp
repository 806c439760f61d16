#pragma once
// A value built by its first caller. Callers that arrive while it is being built wait for that
// build, and every caller gets the same value; a build that throws leaves the cell empty.

#include <atomic>
#include <mutex>
#include <optional>

namespace corvo::bootstrap {

template <class T>
class OnceCell {
public:
    template <class Build>
    const T& get_or_build(Build&& build) {
        if (const T* ready = ready_.load(std::memory_order_acquire)) return *ready;
        std::lock_guard lock(mutex_);
        if (!value_) {
            value_.emplace(std::forward<Build>(build)());
            ready_.store(&*value_, std::memory_order_release);
        }
        return *value_;
    }

private:
    std::atomic<const T*> ready_{nullptr};
    std::mutex mutex_;
    std::optional<T> value_;
};

}  // namespace corvo::bootstrap
