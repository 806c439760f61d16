#include "line_output.hpp"

#include "notes.hpp"

#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace corvo::host {

bool LineOutput::write_line(std::string_view line) {
    std::string buffer;
    buffer.reserve(line.size() + 1);
    buffer.append(line);
    buffer.push_back('\n');
    std::lock_guard lock(mutex_);
    if (failed_) return false;
    const char* data = buffer.data();
    size_t left = buffer.size();
    while (left > 0) {
        ssize_t n = ::write(fd_, data, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            failed_ = true;
            note("standard output failed: {}; further messages are dropped", std::strerror(errno));
            return false;
        }
        data += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

int take_standard_output() {
    std::fflush(stdout);
    int saved = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (saved < 0) return -1;
    if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        ::close(saved);
        return -1;
    }
    return saved;
}

}  // namespace corvo::host
