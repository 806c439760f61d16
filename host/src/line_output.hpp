#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <pthread.h>

namespace corvo::host {

// Writes whole lines to one file descriptor, each with a single write sequence under a lock, so
// lines from different threads never interleave. A line is out at once, after the lines kept back
// before it, unless the keeping condition holds: then it waits for the next line that goes out, a
// flush, or enough kept lines to fill a batch, so that a burst of lines goes out in a few writes.
class LineOutput {
public:
    // What kept lines may add up to before they go out without waiting for a flush.
    static constexpr std::size_t batch_bytes = 64 * 1024;

    explicit LineOutput(int fd) : fd_(fd) {}
    ~LineOutput();
    LineOutput(const LineOutput&) = delete;
    LineOutput& operator=(const LineOutput&) = delete;
    // Set before the first line; asked under the output's lock, so whoever ends the condition and
    // then flushes finds every line kept under it.
    void set_keep_while(std::function<bool()> condition) { keep_while_ = std::move(condition); }
    // Appends '\n'. Returns false when the descriptor refused the bytes (for example a closed pipe).
    bool write_line(std::string_view line);
    // Writes the kept lines.
    bool flush();
    // From now on (the host is ending), a write the reader leaves waiting for longer than `limit`
    // gives up, that one and every later one failing with the kept lines dropped: a reader that
    // stopped reading cannot hold the process. Only the first call counts.
    void limit_blocked_writes(std::chrono::milliseconds limit);

private:
    bool write_locked(std::string_view line, bool with_line);
    // Gives up on the write under way once it has waited `limit`.
    void watch_writes(std::chrono::milliseconds limit);

    std::mutex mutex_;
    int fd_;
    bool failed_ = false;
    std::string kept_;
    std::function<bool()> keep_while_;

    // The write under way: when it started (steady clock, ns; 0 when none) and its thread. Kept
    // without a lock, as every write sets them.
    std::atomic<std::int64_t> write_started_{0};
    std::atomic<pthread_t> writer_{};
    std::atomic<bool> limited_{false};
    std::atomic<bool> given_up_{false};
    std::mutex watch_m_;
    std::condition_variable watch_cv_;
    bool watch_stop_ = false;
    std::thread watch_;
};

// The capacity asked for a standard output that is a pipe.
inline constexpr int standard_output_pipe_bytes = 1 << 20;

// Moves the process's standard output out of the library's reach: the returned descriptor is the
// original standard output, and descriptor 1 becomes a copy of standard error, so whatever the
// library prints lands among the host's notes. Returns -1 on failure.
int take_standard_output();

}  // namespace corvo::host
