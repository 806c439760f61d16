#include "process_driver.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace corvo::test {
namespace {

using Clock = std::chrono::steady_clock;

std::runtime_error system_error(const std::string& what, int error) {
    return std::runtime_error(what + ": " + std::strerror(error));
}

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

std::chrono::milliseconds left_until(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? left : std::chrono::milliseconds(0);
}

}  // namespace

ChildProcess::ChildProcess(const SpawnOptions& options) {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0) throw system_error("pipe", errno);
    if (::pipe2(out, O_CLOEXEC) != 0) throw system_error("pipe", errno);
    if (::pipe2(err, O_CLOEXEC) != 0) throw system_error("pipe", errno);

    std::map<std::string, std::string> env;
    for (char** entry = environ; *entry; ++entry) {
        std::string_view text = *entry;
        auto eq = text.find('=');
        if (eq != std::string_view::npos) env[std::string(text.substr(0, eq))] = std::string(text.substr(eq + 1));
    }
    for (const auto& name : options.unset_env) env.erase(name);
    for (const auto& [name, value] : options.env) env[name] = value;
    std::vector<std::string> env_text;
    for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& text : env_text) envp.push_back(text.data());
    envp.push_back(nullptr);

    std::vector<std::string> arg_text{options.program};
    arg_text.insert(arg_text.end(), options.args.begin(), options.args.end());
    std::vector<char*> argv;
    for (auto& text : arg_text) argv.push_back(text.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    if (options.working_dir) posix_spawn_file_actions_addchdir_np(&actions, options.working_dir->c_str());
    int spawned = ::posix_spawn(&pid_, options.program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    stdin_fd_ = in[1];
    stdout_fd_ = out[0];
    stderr_fd_ = err[0];
    if (spawned != 0) {
        close_fd(stdin_fd_);
        close_fd(stdout_fd_);
        close_fd(stderr_fd_);
        throw system_error("spawn " + options.program, spawned);
    }
    stderr_reader_ = std::thread([this] { collect_stderr(); });
}

ChildProcess::~ChildProcess() {
    if (!exit_status_) {
        ::kill(pid_, SIGKILL);
        wait_exit(std::chrono::seconds(10));
    }
    close_fd(stdin_fd_);
    close_fd(stdout_fd_);
    if (stderr_reader_.joinable()) stderr_reader_.join();
    close_fd(stderr_fd_);
}

bool ChildProcess::write_line(std::string_view line) {
    if (stdin_fd_ < 0) return false;
    std::string data(line);
    data.push_back('\n');
    const char* next = data.data();
    size_t left = data.size();
    while (left > 0) {
        // MSG_NOSIGNAL does not apply to pipes; a closed pipe would raise SIGPIPE, so block it here
        sigset_t pipe_signal, previous;
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
        ssize_t n = ::write(stdin_fd_, next, left);
        int error = errno;
        if (n < 0 && error == EPIPE) {
            timespec zero{};
            sigtimedwait(&pipe_signal, nullptr, &zero);
        }
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        if (n < 0) {
            if (error == EINTR) continue;
            return false;
        }
        next += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

void ChildProcess::close_stdin() { close_fd(stdin_fd_); }

std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    std::size_t searched = 0;  // the buffer's first bytes, known to hold no line end
    for (;;) {
        if (auto newline = stdout_buffer_.find('\n', searched); newline != std::string::npos) {
            if (newline + 1 == stdout_buffer_.size()) {
                // The buffer is one whole line: handed over as it stands, not copied.
                std::string line = std::move(stdout_buffer_);
                stdout_buffer_.clear();
                line.pop_back();
                return line;
            }
            std::string line = stdout_buffer_.substr(0, newline);
            stdout_buffer_.erase(0, newline + 1);
            return line;
        }
        searched = stdout_buffer_.size();
        if (stdout_eof_) return std::nullopt;
        pollfd watch{stdout_fd_, POLLIN, 0};
        int ready = ::poll(&watch, 1, static_cast<int>(left_until(deadline).count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return std::nullopt;
        char chunk[65536];
        ssize_t n = ::read(stdout_fd_, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            stdout_eof_ = true;
            continue;
        }
        stdout_buffer_.append(chunk, static_cast<size_t>(n));
    }
}

std::optional<std::string> ChildProcess::read_line_until(const std::function<bool(const std::string&)>& matches,
                                                         std::chrono::milliseconds timeout,
                                                         std::vector<std::string>* skipped) {
    auto deadline = Clock::now() + timeout;
    while (auto line = read_line(left_until(deadline))) {
        if (matches(*line)) return line;
        if (skipped) skipped->push_back(std::move(*line));
    }
    return std::nullopt;
}

bool ChildProcess::wait_for_stdout(std::string_view text, std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (stdout_buffer_.find(text) == std::string::npos) {
        if (stdout_eof_) return false;
        pollfd watch{stdout_fd_, POLLIN, 0};
        int ready = ::poll(&watch, 1, static_cast<int>(left_until(deadline).count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        char chunk[65536];
        ssize_t n = ::read(stdout_fd_, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) stdout_eof_ = true;
        else stdout_buffer_.append(chunk, static_cast<size_t>(n));
    }
    return true;
}

std::vector<std::string> ChildProcess::read_remaining_lines(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    std::vector<std::string> lines;
    while (auto line = read_line(left_until(deadline))) lines.push_back(std::move(*line));
    if (stdout_eof_ && !stdout_buffer_.empty()) {
        lines.push_back(std::move(stdout_buffer_));
        stdout_buffer_.clear();
    }
    return lines;
}

void ChildProcess::collect_stderr() {
    char chunk[4096];
    for (;;) {
        ssize_t n = ::read(stderr_fd_, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            std::lock_guard lock(stderr_mutex_);
            stderr_eof_ = true;
            break;
        }
        {
            std::lock_guard lock(stderr_mutex_);
            stderr_text_.append(chunk, static_cast<size_t>(n));
        }
        stderr_grew_.notify_all();
    }
    stderr_grew_.notify_all();
}

std::string ChildProcess::stderr_text() const {
    std::lock_guard lock(stderr_mutex_);
    return stderr_text_;
}

bool ChildProcess::wait_for_stderr(std::string_view text, std::chrono::milliseconds timeout, std::size_t times) const {
    std::unique_lock lock(stderr_mutex_);
    return stderr_grew_.wait_for(lock, timeout, [&] {
        std::size_t seen = 0;
        for (auto at = stderr_text_.find(text); at != std::string::npos && seen < times;
             at = stderr_text_.find(text, at + text.size()))
            ++seen;
        return seen >= times;
    });
}

void ChildProcess::send_signal(int signal) {
    if (!exit_status_) ::kill(pid_, signal);
}

std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds timeout) {
    if (exit_status_) return exit_status_;
    auto deadline = Clock::now() + timeout;
    for (;;) {
        int status = 0;
        pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            // the pipe ends when the child is gone, unless a descendant of it still holds it
            std::unique_lock lock(stderr_mutex_);
            stderr_grew_.wait_for(lock, std::chrono::seconds(1), [this] { return stderr_eof_; });
            return exit_status_;
        }
        if (done < 0 && errno != EINTR) return std::nullopt;
        if (Clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace corvo::test

namespace corvo::test {

bool ChildProcess::stdout_pipe_full() const {
    int unread = 0;
    const int capacity = ::fcntl(stdout_fd_, F_GETPIPE_SZ);
    if (capacity <= 0 || ::ioctl(stdout_fd_, FIONREAD, &unread) != 0) return false;
    return unread + 64 * 1024 >= capacity;
}

}  // namespace corvo::test
