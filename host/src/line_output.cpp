#include "line_output.hpp"

#include "notes.hpp"

#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

namespace corvo::host {

bool LineOutput::write_line(std::string_view line) {
    std::lock_guard lock(mutex_);
    if (failed_) return false;
    if (!keep_while_ || !keep_while_()) return write_locked(line, true);
    kept_.append(line);
    kept_.push_back('\n');
    return kept_.size() < batch_bytes || write_locked({}, false);
}

bool LineOutput::flush() {
    std::lock_guard lock(mutex_);
    return kept_.empty() || write_locked({}, false);
}

bool LineOutput::write_locked(std::string_view line, bool with_line) {
    static const char newline = '\n';
    // The kept lines, the line and its end go out in one write sequence, without copying the line.
    iovec parts[3];
    int count = 0;
    if (!kept_.empty()) parts[count++] = {kept_.data(), kept_.size()};
    if (with_line) {
        parts[count++] = {const_cast<char*>(line.data()), line.size()};
        parts[count++] = {const_cast<char*>(&newline), 1};
    }
    iovec* next = parts;
    if (failed_) return false;
    while (count > 0) {
        ssize_t n = ::writev(fd_, next, count);
        if (n < 0) {
            if (errno == EINTR) continue;
            failed_ = true;
            kept_.clear();
            note("standard output failed: {}; further messages are dropped", std::strerror(errno));
            return false;
        }
        auto written = static_cast<size_t>(n);
        while (count > 0 && written >= next->iov_len) {
            written -= next->iov_len;
            ++next;
            --count;
        }
        if (count > 0) {
            next->iov_base = static_cast<char*>(next->iov_base) + written;
            next->iov_len -= written;
        }
    }
    if (kept_.capacity() > 2 * batch_bytes) kept_ = std::string();  // a long line's room goes back
    else kept_.clear();
    return true;
}

int take_standard_output() {
    std::fflush(stdout);
    int saved = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (saved < 0) return -1;
    // On a pipe, a large message goes in with one write instead of waiting for the reader to drain
    // each default-sized buffer; a refusal (not a pipe, above the system's limit) changes nothing.
    (void)::fcntl(saved, F_SETPIPE_SZ, standard_output_pipe_bytes);
    if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        ::close(saved);
        return -1;
    }
    return saved;
}

}  // namespace corvo::host
