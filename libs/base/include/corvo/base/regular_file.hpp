#pragma once
// Opening a file that must be a regular one, without waiting on a FIFO or a device, and reading
// one whole within a bound.

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

namespace corvo::base {

// An open regular file, closed with the value.
class RegularFile {
public:
    RegularFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
    RegularFile(RegularFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)), size_(o.size_) {}
    RegularFile& operator=(RegularFile&& o) noexcept;
    RegularFile(const RegularFile&) = delete;
    RegularFile& operator=(const RegularFile&) = delete;
    ~RegularFile();

    int fd() const { return fd_; }
    // Closes it now: 0, or the error number of a close that failed (a write the system could not
    // complete may show only here).
    int close();
    // The size when it was opened.
    std::uint64_t size() const { return size_; }

private:
    int fd_ = -1;
    std::uint64_t size_ = 0;
};

// Why a path did not open as a regular file: the system's error number (EISDIR for a folder), or
// 0 for an entry that is not a regular file (a FIFO, a device, a socket).
struct RegularFileError {
    int error = 0;
    // strerror's text, or "not a regular file"
    std::string text() const;
};

// Opens `path` with `flags` and O_CLOEXEC, O_NONBLOCK and O_NOCTTY: the open of a FIFO or a device
// waits for no other end, and anything that is not a regular file is closed again and refused, so
// no caller's thread can be held by what a path turns out to be.
std::expected<RegularFile, RegularFileError> open_regular_file(const std::string& path, int flags,
                                                               unsigned mode = 0666);

// The bytes of the regular file at `path`, opened as open_regular_file opens it, read to its end;
// EFBIG when it holds more than `max_bytes`. The bound counts what is read, not the size the file
// gives (files of /proc give 0 and may hold without end).
std::expected<std::string, RegularFileError> read_regular_file(const std::string& path, std::uint64_t max_bytes);

}  // namespace corvo::base
