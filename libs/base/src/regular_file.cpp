/*
 * Opens paths as owned descriptors, accepting regular files only, and reads whole files into
 * memory under a byte limit. The reader goes through the opener, so the type check and the size
 * from fstat come before the first byte. Failures travel as an errno value, with 0 for a path that
 * opened but is neither a regular file nor a directory.
 */
#include "corvo/base/regular_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace corvo::base {

RegularFile& RegularFile::operator=(RegularFile&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(o.fd_, -1);
        size_ = o.size_;
    }
    return *this;
}

RegularFile::~RegularFile() {
    if (fd_ >= 0) ::close(fd_);
}

int RegularFile::close() {
    if (fd_ < 0) return 0;
    // The descriptor is given up before the call, so the destructor does not close the same number
    // again, even after a failure.
    return ::close(std::exchange(fd_, -1)) == 0 ? 0 : errno;
}

std::string RegularFileError::text() const { return error != 0 ? std::strerror(error) : "not a regular file"; }

std::expected<RegularFile, RegularFileError> open_regular_file(const std::string& path, int flags, unsigned mode) {
    // O_NONBLOCK keeps a read-only open from waiting on a FIFO without a writer, before fstat can
    // reject it.
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, static_cast<mode_t>(mode));
    if (fd < 0) return std::unexpected(RegularFileError{errno});
    struct stat st {};
    int error = 0;
    if (::fstat(fd, &st) != 0) error = errno;
    else if (S_ISDIR(st.st_mode)) error = EISDIR;
    if (error == 0 && S_ISREG(st.st_mode)) return RegularFile(fd, static_cast<std::uint64_t>(st.st_size));
    ::close(fd);
    return std::unexpected(RegularFileError{error});
}

std::expected<std::string, RegularFileError> read_regular_file(const std::string& path, std::uint64_t max_bytes) {
    auto opened = open_regular_file(path, O_RDONLY);
    if (!opened) return std::unexpected(opened.error());
    if (opened->size() > max_bytes) return std::unexpected(RegularFileError{EFBIG});
    // Reads of a block at least, past the size the file gave: a file that grew or gave no size
    // shows it, and files of /proc that refuse reads of an odd size are read too.
    constexpr std::size_t block = 65536;
    std::string bytes(static_cast<std::size_t>(opened->size()) + block, '\0');
    std::size_t have = 0;
    for (;;) {
        // For a steady file of 100000 bytes the buffer starts at 165536; once all is read, exactly
        // 65536 stay free, so the read that finds the end needs no growth.
        if (bytes.size() - have < block) bytes.resize(have + block);
        const ssize_t n = ::read(opened->fd(), bytes.data() + have, bytes.size() - have);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(RegularFileError{errno});
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
        if (have > max_bytes) return std::unexpected(RegularFileError{EFBIG});
    }
    bytes.resize(have);
    return bytes;
}

}  // namespace corvo::base
