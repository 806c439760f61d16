/*
 * Wraps POSIX descriptor calls and turns their failures into Error values. The positional calls
 * (read_at, write_all_at) leave the file position alone while write_all writes at it, so a caller
 * that grows the file through write_all_at must call seek_end before the next write_all. The
 * transfer loops carry on after short counts and EINTR.
 */
#include "file.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pivlog {

namespace {
// Reads errno, so it must run before another call can overwrite it.
std::unexpected<Error> os_error() { return std::unexpected<Error>(OsError{errno}); }
}  // namespace

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        // Closing the old descriptor also drops a lock held through it; the check above keeps a
        // self-move from closing the live one.
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

File::~File() {
    if (fd_ >= 0) ::close(fd_);
}

std::expected<File, Error> File::open_rw(const std::filesystem::path& path) {
    int fd;
    do {
        // O_CLOEXEC keeps the descriptor, and with it the lock, from living on in a program
        // started by exec.
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return os_error();
    return File(fd);
}

std::expected<bool, Error> File::try_lock() const {
    for (;;) {
        // flock belongs to the open file description, so a second open_rw of the same path
        // conflicts even within one process.
        if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) return false;
        return os_error();
    }
}

std::expected<bool, Error> File::is_regular() const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return os_error();
    return S_ISREG(st.st_mode);
}

std::expected<std::uint64_t, Error> File::size() const {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return os_error();
    return static_cast<std::uint64_t>(st.st_size);
}

std::expected<void, Error> File::seek_end() const {
    if (::lseek(fd_, 0, SEEK_END) < 0) return os_error();
    return {};
}

std::expected<void, Error> File::sync() const {
    if (::fsync(fd_) != 0) return os_error();
    return {};
}

std::expected<std::size_t, Error> File::read_at(std::uint64_t offset, std::span<std::uint8_t> out) const {
    std::size_t done = 0;
    while (done < out.size()) {
        ssize_t n = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_error();
        }
        // End of file: asking for 152 bytes of a 100-byte file returns 100, not an error.
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

std::expected<void, Error> File::write_all_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) const {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_error();
        }
        if (n == 0) return std::unexpected(IoFailure{"failed to write whole buffer"});
        done += static_cast<std::size_t>(n);
    }
    return {};
}

std::expected<void, Error> File::write_all(std::span<const std::uint8_t> bytes, std::size_t& written) const {
    written = 0;
    while (written < bytes.size()) {
        ssize_t n = ::write(fd_, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_error();
        }
        if (n == 0) return std::unexpected(IoFailure{"write zero"});
        // Counted after each partial write, so that after an error the caller can drop exactly
        // this prefix.
        written += static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace pivlog
