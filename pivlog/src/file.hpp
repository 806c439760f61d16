#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <utility>

#include "error.hpp"

namespace pivlog {

// An open file descriptor; closing it releases its lock.
class File {
public:
    File() = default;
    explicit File(int fd) : fd_(fd) {}
    File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File();

    int fd() const { return fd_; }

    // Opens for reading and writing, creating the file (0666 before the umask), never truncating;
    // a symbolic link in the path's last place is not followed (ELOOP).
    static std::expected<File, Error> open_rw(const std::filesystem::path& path);
    std::expected<bool, Error> is_regular() const;
    // Exclusive non-blocking lock: false when another holder has it.
    std::expected<bool, Error> try_lock() const;
    std::expected<std::uint64_t, Error> size() const;
    std::expected<void, Error> seek_end() const;
    std::expected<void, Error> sync() const;
    // Reads up to out.size() bytes at `offset`; returns how many were read (short only at the end).
    std::expected<std::size_t, Error> read_at(std::uint64_t offset, std::span<std::uint8_t> out) const;
    std::expected<void, Error> write_all_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) const;
    // Appends at the file position; on failure `written` tells how many bytes made it.
    std::expected<void, Error> write_all(std::span<const std::uint8_t> bytes, std::size_t& written) const;

private:
    int fd_ = -1;
};

}  // namespace pivlog
