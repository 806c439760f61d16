#pragma once

#include <mutex>
#include <string_view>

namespace corvo::host {

// Writes whole lines to one file descriptor, each with a single write sequence under a lock, so
// lines from different threads never interleave and each is out as soon as it is written.
class LineOutput {
public:
    explicit LineOutput(int fd) : fd_(fd) {}
    // Appends '\n'. Returns false when the descriptor refused the bytes (for example a closed pipe).
    bool write_line(std::string_view line);

private:
    std::mutex mutex_;
    int fd_;
    bool failed_ = false;
};

// The capacity asked for a standard output that is a pipe.
inline constexpr int standard_output_pipe_bytes = 1 << 20;

// Moves the process's standard output out of the library's reach: the returned descriptor is the
// original standard output, and descriptor 1 becomes a copy of standard error, so whatever the
// library prints lands among the host's notes. Returns -1 on failure.
int take_standard_output();

}  // namespace corvo::host
