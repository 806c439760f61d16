/*
 * Writes a filter's raw instructions to an anonymous in-memory file and returns its descriptor,
 * which the caller then owns.
 */
#include "seccomp_program.hpp"

#include "corvo/sandbox/text.hpp"

#include <cerrno>
#include <sys/mman.h>
#include <unistd.h>

namespace corvo::vemo_sandbox::standin::seccomp {

std::expected<int, std::string> program_descriptor(const std::vector<sock_filter>& program) {
    int fd = ::memfd_create("vemo-sandbox-seccomp", MFD_CLOEXEC);
    if (fd < 0) return std::unexpected(sandbox::os_error_text(errno));
    const char* data = reinterpret_cast<const char*>(program.data());
    std::size_t left = program.size() * sizeof(sock_filter);
    // A write may take fewer bytes than asked, so the loop goes on from where the last one ended.
    while (left > 0) {
        ssize_t n = ::write(fd, data, left);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved first, since close may overwrite errno.
            int err = errno;
            ::close(fd);
            return std::unexpected(sandbox::os_error_text(err));
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    // The writes left the offset at the end, where a reader would find nothing.
    if (::lseek(fd, 0, SEEK_SET) != 0) {
        int err = errno;
        ::close(fd);
        return std::unexpected(sandbox::os_error_text(err));
    }
    return fd;
}

}  // namespace corvo::vemo_sandbox::standin::seccomp
