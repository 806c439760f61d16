#include "line_output.hpp"

#include "notes.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

namespace corvo::host {

namespace {

// Sent to a thread whose write the reader leaves waiting, only to end that write (EINTR).
constexpr int interrupt_signal = SIGURG;

void on_interrupt(int) {}

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

LineOutput::~LineOutput() {
    {
        std::lock_guard lock(watch_m_);
        watch_stop_ = true;
    }
    watch_cv_.notify_all();
    if (watch_.joinable()) watch_.join();
}

void LineOutput::limit_blocked_writes(std::chrono::milliseconds limit) {
    std::lock_guard lock(watch_m_);
    if (watch_.joinable()) return;
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: the interrupted write returns
    ::sigaction(interrupt_signal, &action, nullptr);
    limited_.store(true);
    watch_ = std::thread([this, limit] { watch_writes(limit); });
}

void LineOutput::watch_writes(std::chrono::milliseconds limit) {
    std::unique_lock lock(watch_m_);
    while (!watch_stop_) {
        const std::int64_t started = write_started_.load();
        if (started == 0) {
            watch_cv_.wait(lock);
            continue;
        }
        const auto due = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(started)) + limit;
        if (std::chrono::steady_clock::now() < due) {
            watch_cv_.wait_until(lock, due);
            continue;
        }
        if (write_started_.load() != started) continue;
        given_up_.store(true);
        note("standard output: the reader took nothing for {} ms; further messages are dropped", limit.count());
        // The signal may come just before the thread enters its write: it is sent again until the
        // write has returned (which it says under this lock).
        while (!watch_stop_ && write_started_.load() == started) {
            ::pthread_kill(writer_.load(), interrupt_signal);
            watch_cv_.wait_for(lock, std::chrono::milliseconds(10));
        }
        return;  // later writes fail before they start
    }
}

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
        if (given_up_.load()) {
            failed_ = true;
            kept_.clear();
            return false;
        }
        writer_.store(::pthread_self());
        write_started_.store(now_ns());
        if (limited_.load()) {
            // Under the watch's lock, so that a watch about to wait sees this write or its wake-up.
            std::unique_lock watching(watch_m_);
            watching.unlock();
            watch_cv_.notify_all();
        }
        ssize_t n = ::writev(fd_, next, count);
        const int error = errno;
        if (limited_.load()) {
            // Under the watch's lock, so that the watch never signals a thread past its write.
            std::lock_guard watching(watch_m_);
            write_started_.store(0);
        } else {
            write_started_.store(0);
        }
        if (n < 0) {
            if (error == EINTR) continue;
            failed_ = true;
            kept_.clear();
            note("standard output failed: {}; further messages are dropped", std::strerror(error));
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
