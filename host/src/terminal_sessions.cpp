/*
 * Runs commands on pseudo-terminals, keeps the newest part of their output in memory and ends them
 * on request or at a time-out. A session launches its child, then hands it to a monitor thread
 * that reads output, sends the ending signals and reaps the process. Callers reach a session by
 * id: the map's lock covers the lookup, and the session's own lock covers the output and state
 * shared with the monitor. Ending a running command goes through an eventfd that wakes the
 * monitor, so callers need not wait for the process. The session's destructor joins the monitor
 * before closing the descriptors that thread uses.
 */
#include "terminal_sessions.hpp"

#include "corvo/base/env.hpp"
#include "corvo/base/utf8.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace corvo::host {

namespace {

using Clock = std::chrono::steady_clock;

bool continuation(unsigned char c) { return base::utf8::is_continuation(static_cast<char>(c)); }

// A shell word for the sandbox launcher's command line.
std::string quoted(const std::string& word) {
    // An empty word fails this test on purpose: it must become '' or the launcher's shell would
    // lose the argument.
    if (!word.empty() && word.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-./=:,+@%") ==
                             std::string::npos)
        return word;
    std::string out = "'";
    // A single quote cannot stand inside single quotes, so the string is closed, an escaped quote
    // added and the string opened again: it's becomes 'it'\''s'.
    for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// The host's environment with the request's variables set, less the library's own secrets.
std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& extra) {
    std::vector<std::string> block;
    // Host entries that the request also sets are left out, so the child does not see two values
    // for one name.
    auto replaced = [&](std::string_view name) {
        for (const auto& [n, v] : extra)
            if (n == name) return true;
        return false;
    };
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        std::string_view text(*entry);
        // For an entry without "=", find gives npos and the whole text counts as the name.
        auto name = text.substr(0, text.find('='));
        if (replaced(name) || base::is_library_secret(name)) continue;
        block.emplace_back(text);
    }
    // The secret check applies to the request's variables too, so a request cannot bring such a
    // name back in.
    for (const auto& [name, value] : extra)
        if (!base::is_library_secret(name)) block.push_back(name + "=" + value);
    return block;
}

// The pointers lead into the strings themselves: `texts` must outlive the result and stay
// unchanged. The closing null is the end mark exec needs.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (auto& text : texts) out.push_back(text.data());
    out.push_back(nullptr);
    return out;
}

}  // namespace

// Cuts the text to a number of characters, not bytes, by counting the bytes that are not
// continuation bytes. For the four bytes of "aéb" and a limit of 2, top gives "aé" and bottom
// gives "éb". A text with fewer characters is returned whole.
std::string utf8_window(std::string_view text, std::size_t characters, OutputEnd end) {
    if (end == OutputEnd::top) {
        std::size_t i = 0, count = 0;
        for (; i < text.size(); ++i) {
            if (continuation(static_cast<unsigned char>(text[i]))) continue;
            // Stops at the start of the first character too many, not when the count is reached,
            // so the last kept character keeps its continuation bytes.
            if (count == characters) break;
            ++count;
        }
        return std::string(text.substr(0, i));
    }
    std::size_t i = text.size(), count = 0;
    while (i > 0 && count < characters) {
        --i;
        if (!continuation(static_cast<unsigned char>(text[i]))) ++count;
    }
    return std::string(text.substr(i));
}

// One command with its terminal, output and monitor thread. `launch` comes first, as it sets the
// pid and descriptors the other methods use. They are set before the monitor starts, which is why
// it can read them without the lock.
class TerminalSession {
public:
    TerminalSession(std::string id, std::uint64_t terminal_id, const TerminalStart& request, const TerminalLimits& limits)
        : limits_(limits), threshold_(request.result_file_threshold) {
        state_.command_id = std::move(id);
        state_.terminal_id = terminal_id;
        state_.command = request.command;
        // This joined text is for display only and is not quoted: `ls` with the argument "a b"
        // shows as "ls a b". `launch` builds what is executed from the request.
        for (const auto& a : request.args) state_.command += " " + a;
        state_.cwd = request.cwd;
        result_path_ = request.result_file;
    }

    ~TerminalSession() {
        // Waits until the command has ended, as the monitor still polls the descriptors closed
        // below. After a failed launch there is no thread to join.
        if (monitor_.joinable()) monitor_.join();
        for (int fd : {master_, pidfd_, wake_})
            if (fd >= 0) ::close(fd);
        if (file_ >= 0) ::close(file_);
    }

    // Starts the command and returns once exec has succeeded or failed, so a missing program is an
    // error here and not a command that ended with 127.
    std::expected<void, std::string> launch(const TerminalStart& request, const std::string& sandbox_program) {
        std::vector<std::string> argv;
        if (request.sandbox) {
            // The launcher takes a single command line. A shell command goes in as it is; a
            // program and its arguments are quoted word by word to keep their boundaries.
            std::string line = request.shell ? request.command : quoted(request.command);
            if (!request.shell)
                for (const auto& a : request.args) line += " " + quoted(a);
            argv = {sandbox_program,   "exec", "--storage-path", request.sandbox->first, "--config-name",
                    request.sandbox->second, "--shell-path", "/bin/bash", "--command-line", line};
        } else if (request.shell) {
            argv = {"/bin/bash", "-c", request.command};
        } else {
            argv = {request.command};
            argv.insert(argv.end(), request.args.begin(), request.args.end());
        }
        auto env = child_environment(request.env);
        // Built before the fork: in the child, allocation could block on a lock that another
        // thread held at that moment.
        auto argv_p = pointers(argv);
        auto env_p = pointers(env);
        if (result_path_) {
            file_ = ::open(result_path_->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (file_ < 0) return std::unexpected(fmt::format("{}: {}", *result_path_, std::strerror(errno)));
        }
        // `terminate` writes to this to wake the monitor out of its poll.
        wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake_ < 0) return std::unexpected(std::string(std::strerror(errno)));
        struct winsize size {};
        size.ws_row = 50;
        size.ws_col = 200;
        // Set before the child runs: input sent at once must not be echoed, and output is passed as
        // written (no CR before LF); line editing and the signal keys stay as in a terminal.
        struct termios mode {};
        mode.c_iflag = ICRNL | IXON | IUTF8;
        mode.c_oflag = 0;
        mode.c_cflag = CS8 | CREAD | HUPCL;
        mode.c_lflag = ISIG | ICANON | IEXTEN | ECHOE | ECHOK;
        // With ISIG set, sending byte 3 as input makes the terminal raise SIGINT, as Ctrl-C would.
        mode.c_cc[VINTR] = 003;
        mode.c_cc[VQUIT] = 034;
        mode.c_cc[VERASE] = 0177;
        mode.c_cc[VKILL] = 025;
        // In line mode, byte 4 at the start of a line gives the reading program an end of file.
        mode.c_cc[VEOF] = 004;
        mode.c_cc[VSUSP] = 032;
        mode.c_cc[VMIN] = 1;
        mode.c_cc[VTIME] = 0;
        ::cfsetispeed(&mode, B38400);
        ::cfsetospeed(&mode, B38400);
        const char* cwd = request.cwd.c_str();
        // Closed by the child's exec: once it reads as closed, the child leads its own group.
        int started[2];
        // Carries the child's errno back. A successful exec closes the write end, so the parent
        // reads zero bytes; a failed chdir or exec sends one int.
        if (::pipe2(started, O_CLOEXEC) != 0) return std::unexpected(std::string(std::strerror(errno)));
        pid_t pid = ::forkpty(&master_, nullptr, &mode, &size);
        if (pid < 0) {
            // Saved first, since the closes below may change errno.
            int error = errno;
            ::close(started[0]);
            ::close(started[1]);
            return std::unexpected(std::string(std::strerror(error)));
        }
        if (pid == 0) {
            // The child: its own session and process group, the terminal as its controlling one.
            ::close(started[0]);
            // Blocked and ignored signals survive exec. Without this reset the command could
            // inherit the host's settings and, for instance, not react to SIGTERM.
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            for (int s : {SIGPIPE, SIGXFSZ, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ::signal(s, SIG_DFL);
            int error = 0;
            if (::chdir(cwd) != 0) error = errno;
            else {
                ::execvpe(argv_p[0], argv_p.data(), env_p.data());
                error = errno;
            }
            [[maybe_unused]] auto w = ::write(started[1], &error, sizeof error);
            // Leaves without running the host's exit handlers or flushing its copied stdio
            // buffers.
            _exit(127);
        }
        ::close(started[1]);
        int error = 0;
        ssize_t got;
        do got = ::read(started[0], &error, sizeof error);
        while (got < 0 && errno == EINTR);
        ::close(started[0]);
        // A full int means the command did not start: the child is reaped here, since no monitor
        // will do it.
        if (got == sizeof error) {
            ::waitpid(pid, nullptr, 0);
            ::close(master_);
            // Keeps the destructor from closing the same descriptor number a second time.
            master_ = -1;
            return std::unexpected(fmt::format("{}: {}", argv[0], std::strerror(error)));
        }
        state_.pid = pid;
        ::fcntl(master_, F_SETFD, FD_CLOEXEC);
        ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
        pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        // Comes last, because the monitor uses the pid and the descriptors from its first step.
        monitor_ = std::thread([this] { follow(); });
        return {};
    }

    TerminalState snapshot(std::optional<std::size_t> characters, OutputEnd end) const {
        std::lock_guard lock(mutex_);
        TerminalState out = state_;
        // The newest output_bytes, from a character's start, behind a marker when older output is gone.
        std::string_view newest(output_);
        // Joins two losses: bytes erased by `append` and bytes merely passed over here. With a
        // limit of 100, 150 bytes held and 400 erased, the marker says 450.
        auto dropped = dropped_;
        if (newest.size() > limits_.output_bytes) {
            auto cut = newest.size() - limits_.output_bytes;
            dropped += cut;
            newest.remove_prefix(cut);
        }
        // The cut may fall inside a character; its leftover bytes are skipped and counted as
        // dropped.
        while (!newest.empty() && continuation(static_cast<unsigned char>(newest.front()))) {
            ++dropped;
            newest.remove_prefix(1);
        }
        std::string kept;
        if (dropped > 0) kept = fmt::format("[... {} bytes of earlier output dropped ...]\n", dropped);
        kept += newest;
        // The window is taken after the marker is added, so the marker uses up some of the
        // characters when reading from the top.
        out.output = base::utf8::sanitize(characters ? utf8_window(kept, *characters, end) : kept);
        // The file is named only when the total output exceeds the threshold: at a threshold of
        // 1000, 1000 bytes do not name it and 1001 do. Without a threshold it is named from the
        // start.
        if (result_path_ && (!threshold_ || state_.cursor > *threshold_)) out.result_file = result_path_;
        return out;
    }

    std::expected<void, TerminalSessions::InputError> send(const std::string& text) {
        std::lock_guard lock(mutex_);
        if (!state_.running || master_ < 0) return std::unexpected(TerminalSessions::InputError::ended);
        std::string_view rest(text);
        while (!rest.empty()) {
            auto n = ::write(master_, rest.data(), rest.size());
            if (n < 0 && errno == EINTR) continue;
            // The terminal's input queue is full: wait until it takes more, then try the same rest
            // again.
            if (n < 0 && errno == EAGAIN) {
                struct pollfd p {master_, POLLOUT, 0};
                ::poll(&p, 1, 1000);
                continue;
            }
            if (n <= 0) return std::unexpected(TerminalSessions::InputError::ended);
            // A write may take only part of the text, so the loop goes on with what is left.
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
        return {};
    }

    // A command that has ended may have left members of its group behind: they go at once.
    void terminate() {
        {
            std::lock_guard lock(mutex_);
            if (!state_.running) {
                signal_group(SIGKILL);
                return;
            }
            // One request is enough; repeating it would not shorten the grace time.
            if (terminate_asked_) return;
            terminate_asked_ = true;
        }
        // The monitor sends TERM itself, so the KILL deadline stays in one thread.
        std::uint64_t one = 1;
        [[maybe_unused]] auto w = ::write(wake_, &one, sizeof one);
    }

    // Until the command ended, or `deadline`.
    bool wait_ended(Clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        // Returns at once if the command has already ended, and false if the deadline passes
        // first.
        return ended_.wait_until(lock, deadline, [&] { return !state_.running; });
    }

    void join() {
        if (monitor_.joinable()) monitor_.join();
    }

private:
    void append(std::string_view bytes) {
        std::lock_guard lock(mutex_);
        // Counts all output, including what the file limit or the memory limit leaves out.
        state_.cursor += bytes.size();
        if (file_ >= 0 && file_written_ < limits_.file_bytes) {
            // The last chunk is shortened to fit: with a limit of 10 and 8 written, 2 of 5 bytes
            // go to the file.
            auto n = std::min(bytes.size(), limits_.file_bytes - file_written_);
            if (::write(file_, bytes.data(), n) > 0) file_written_ += n;
        }
        output_.append(bytes);
        // Trimming waits for twice the limit so that the costly erase from the front is rare. With
        // a limit of 100, reaching 201 bytes cuts 101 and leaves 100.
        if (output_.size() > 2 * limits_.output_bytes) {
            auto cut = output_.size() - limits_.output_bytes;
            output_.erase(0, cut);
            dropped_ += cut;
        }
    }

    // Reads what is there; false once the terminal is closed.
    bool drain() {
        char buffer[65536];
        for (;;) {
            auto n = ::read(master_, buffer, sizeof buffer);
            if (n > 0) {
                append(std::string_view(buffer, static_cast<std::size_t>(n)));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            // EAGAIN means nothing more for now, with the terminal still open. End of file or
            // another error, such as the EIO Linux gives once the other side is closed, counts as
            // closed.
            return n < 0 && errno == EAGAIN;
        }
    }

    // A negative pid addresses the process group. The child leads its own group, so the processes
    // it started there are reached as well.
    void signal_group(int sig) const { ::kill(-state_.pid, sig); }

    void follow() {
        const auto started = Clock::now();
        const auto time_out = started + limits_.timeout;
        // Empty until TERM has been sent, then the time for KILL, then the largest time point once
        // KILL is sent so that it is not repeated.
        std::optional<Clock::time_point> kill_at;
        bool terminal_open = true;
        int status = 0;
        for (;;) {
            auto now = Clock::now();
            auto next = kill_at ? std::min(*kill_at, time_out) : time_out;
            if (!kill_at && now >= time_out) {
                signal_group(SIGTERM);
                kill_at = now + limits_.kill_grace;
                continue;
            }
            if (kill_at && now >= *kill_at) {
                signal_group(SIGKILL);
                kill_at = Clock::time_point::max();
                next = Clock::time_point::max();
            }
            // The cast rounds down, so one is added to avoid waking before the deadline: 1500.6 ms
            // becomes 1501. The cap keeps the value within int; a longer wait is simply continued
            // by the loop.
            int wait_ms = next == Clock::time_point::max()
                              ? -1
                              : static_cast<int>(std::clamp<long long>(
                                    std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1, 0,
                                    60000));
            // Poll skips negative descriptors. A closed terminal is masked this way, as its
            // hang-up would otherwise be reported at every poll.
            struct pollfd fds[3] = {{terminal_open ? master_ : -1, POLLIN, 0}, {pidfd_, POLLIN, 0}, {wake_, POLLIN, 0}};
            int ready = ::poll(fds, 3, wait_ms);
            if (ready < 0 && errno != EINTR) break;
            if (terminal_open && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) terminal_open = drain();
            if (fds[2].revents & POLLIN) {
                std::uint64_t count;
                // Resets the counter; otherwise the descriptor would stay readable and poll would
                // return at once.
                [[maybe_unused]] auto r = ::read(wake_, &count, sizeof count);
                // If ending has already begun, its deadline stands.
                if (!kill_at) {
                    signal_group(SIGTERM);
                    kill_at = Clock::now() + limits_.kill_grace;
                }
            }
            if (pidfd_ < 0 || (fds[1].revents & POLLIN)) {
                // Without a pidfd this blocks until the end: still correct, only without the time-out.
                if (::waitpid(state_.pid, &status, 0) == state_.pid) break;
            }
        }
        // Fetches output written just before the end. It must run before the lock below, which
        // `append` takes itself, and before `running` turns false, so that whoever sees the end
        // also sees this output. Background processes holding the terminal open do not delay it,
        // since reading stops at EAGAIN.
        if (terminal_open) drain();
        std::lock_guard lock(mutex_);
        state_.running = false;
        // Follows the shell's convention: a command killed by signal 9 gives 137.
        state_.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
        ended_.notify_all();
    }

    TerminalLimits limits_;
    std::optional<std::uint64_t> threshold_;
    // Guards `state_`, `output_`, `dropped_` and `terminate_asked_`; the pid is fixed before the
    // monitor starts and is also read without it.
    mutable std::mutex mutex_;
    std::condition_variable ended_;
    TerminalState state_;
    // The newest output as raw bytes, up to twice the limit between trims; `snapshot` narrows it
    // and makes it valid UTF-8.
    std::string output_;
    std::uint64_t dropped_ = 0;
    std::optional<std::string> result_path_;
    int file_ = -1;
    std::size_t file_written_ = 0;
    // -1 means not open, which the destructor relies on after a launch that stopped halfway.
    int master_ = -1, pidfd_ = -1, wake_ = -1;
    bool terminate_asked_ = false;
    std::thread monitor_;
};

TerminalSessions::TerminalSessions(TerminalLimits limits, std::string sandbox_program)
    : limits_(limits), sandbox_program_(std::move(sandbox_program)) {}

TerminalSessions::~TerminalSessions() { stop_all(); }

std::expected<TerminalState, std::string> TerminalSessions::start(const TerminalStart& request) {
    std::shared_ptr<TerminalSession> session;
    {
        std::lock_guard lock(mutex_);
        // The number is used up even if the launch fails: after a failed cmd-1 the next command is
        // cmd-2.
        auto n = next_++;
        session = std::make_shared<TerminalSession>(fmt::format("cmd-{}", n), n, request, limits_);
    }
    // Runs outside the lock, as it waits for the child's exec. The session enters the map only on
    // success, so a failed one cannot be found by id.
    if (auto launched = session->launch(request, sandbox_program_); !launched) return std::unexpected(launched.error());
    auto state = session->snapshot(std::nullopt, OutputEnd::bottom);
    std::lock_guard lock(mutex_);
    sessions_.emplace(state.command_id, std::move(session));
    return state;
}

std::optional<TerminalState> TerminalSessions::status(const std::string& id, std::optional<std::size_t> characters,
                                                      OutputEnd end) const {
    std::shared_ptr<TerminalSession> session;
    {
        std::lock_guard lock(mutex_);
        auto it = sessions_.find(id);
        if (it == sessions_.end()) return std::nullopt;
        // The shared pointer keeps the session alive after the lock is released, so a slow
        // snapshot does not hold up calls for other commands.
        session = it->second;
    }
    return session->snapshot(characters, end);
}

std::expected<void, TerminalSessions::InputError> TerminalSessions::send(const std::string& id, const std::string& text) {
    std::shared_ptr<TerminalSession> session;
    {
        std::lock_guard lock(mutex_);
        auto it = sessions_.find(id);
        if (it == sessions_.end()) return std::unexpected(InputError::unknown);
        session = it->second;
    }
    return session->send(text);
}

bool TerminalSessions::wait_ended(const std::string& id, std::chrono::milliseconds timeout) const {
    std::shared_ptr<TerminalSession> session;
    {
        std::lock_guard lock(mutex_);
        auto it = sessions_.find(id);
        // False stands for an unknown id as well as for a command still running at the time-out.
        if (it == sessions_.end()) return false;
        session = it->second;
    }
    return session->wait_ended(Clock::now() + timeout);
}

bool TerminalSessions::kill(const std::string& id) {
    std::shared_ptr<TerminalSession> session;
    {
        std::lock_guard lock(mutex_);
        auto it = sessions_.find(id);
        if (it == sessions_.end()) return false;
        session = it->second;
    }
    session->terminate();
    // Says that the id was known, not that the command has ended; `wait_ended` tells that.
    return true;
}

void TerminalSessions::stop_all() {
    std::vector<std::shared_ptr<TerminalSession>> all;
    {
        std::lock_guard lock(mutex_);
        for (auto& [id, session] : sessions_) all.push_back(session);
    }
    // All are asked before any is waited for, so their grace times run side by side rather than
    // one after another.
    for (auto& session : all) session->terminate();
    // Each command gets the grace time to end after TERM; the monitor then sends KILL itself.
    for (auto& session : all) session->wait_ended(Clock::now() + limits_.kill_grace + std::chrono::seconds(5));
    for (auto& session : all) session->join();
}

}  // namespace corvo::host
