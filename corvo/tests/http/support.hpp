#pragma once
// Running coroutines from tests, and capturing the library's log lines.

#include "../telemetry_bridge/log_capture.hpp"
#include "corvo/base/log.hpp"
#include "corvo/base/runtime.hpp"
#include "../support/scoped_env.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace corvo::http_test {

// On a strand, as the library runs its tasks: the branches of a race (`||`) must not run on two
// threads at once, or one's cancellation meets the other's handler half installed.
template <class T>
T run(boost::asio::awaitable<T> work) {
    return boost::asio::co_spawn(base::own_strand(base::task_runtime().executor()), std::move(work), boost::asio::use_future)
        .get();
}

// The library's log lines as "<text>", at the logger's level.
class LogCapture : public bridge_test::LogCapture {
public:
    LogCapture() : bridge_test::LogCapture("%v") {}
};

// The process's resident memory in bytes, from /proc/self/statm.
inline std::uint64_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::uint64_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// Samples the resident memory every few milliseconds while it lives; `growth()` is the highest
// sample above the one taken at the start. Blocks of 128 KiB and more are mapped on their own, so
// that freed ones go back at once: the samples show what the code holds, not what the allocator's
// per-thread arenas keep for later.
class PeakMemory {
public:
    PeakMemory() : start_((::mallopt(M_MMAP_THRESHOLD, 128 * 1024), resident_bytes())), peak_(start_),
                   sampler_([this] { sample(); }) {}
    ~PeakMemory() { stop(); }
    std::uint64_t growth() {
        stop();
        return peak_ - std::min(peak_, start_);
    }

private:
    void sample() {
        std::unique_lock lock(m_);
        while (!cv_.wait_for(lock, std::chrono::milliseconds(2), [this] { return stopping_; }))
            peak_ = std::max(peak_, resident_bytes());
        peak_ = std::max(peak_, resident_bytes());
    }
    void stop() {
        {
            std::lock_guard lock(m_);
            stopping_ = true;
        }
        cv_.notify_all();
        if (sampler_.joinable()) sampler_.join();
    }

    std::uint64_t start_;
    std::uint64_t peak_;
    std::mutex m_;
    std::condition_variable cv_;
    bool stopping_ = false;
    std::thread sampler_;
};

using corvo::test_support::ScopedEnv;

}  // namespace corvo::http_test
