// Linux stand-in of macOS sandbox-exec: sandbox-exec -p PROFILE [--] COMMAND [ARGS...]
// (or -f PROFILE_FILE). The file-write rules of the profile are enforced with bubblewrap; when
// the command can be traced, the writes refused are published for our `log stream` as kernel denial
// messages.

#include "command_filter.hpp"
#include "kernel_log.hpp"
#include "profile_parser.hpp"
#include "refused_writes.hpp"
#include "write_tracer.hpp"

#include "corvo/base/env.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <linux/keyctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace corvo::vemo_sandbox::standin;

namespace {

constexpr int exit_usage = 64;
constexpr int exit_data = 65;
constexpr int exit_os = 71;
constexpr int status_fd = 3;
constexpr int command_filter_fd = 4;
constexpr int writes_filter_fd = 5;

[[noreturn]] void die(int status, std::string_view message) {
    fmt::print(stderr, "sandbox-exec: {}\n", message);
    std::exit(status);
}

// The whole file, or nothing (errno set) when it cannot be read: a profile that is not there is no
// empty profile.
std::optional<std::string> read_file(const char* path) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    char chunk[8192];
    while (true) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            errno = err;
            return std::nullopt;
        }
        text.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

// Our own folder leaves PATH for the sandboxed command, so it sees the system's programs. A PATH
// that held nothing else was unset before the launcher put our folder on it: it is unset again, so
// that bubblewrap and the command are found by the system's default search instead of by none.
void drop_own_folder_from_path() {
    std::error_code ec;
    auto self = fs::read_symlink("/proc/self/exe", ec);
    auto path = corvo::base::read_env_bytes(corvo::base::env::path);
    if (ec || !path) return;
    std::string own = self.parent_path().string();
    std::string kept;
    std::string_view rest(*path);
    while (true) {
        auto colon = rest.find(':');
        std::string_view piece = rest.substr(0, colon);
        if (piece != own) {
            if (!kept.empty()) kept += ':';
            kept += piece;
        }
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    if (kept.empty()) {
        ::unsetenv("PATH");
        return;
    }
    ::setenv("PATH", kept.c_str(), 1);
}

// Reads "child-pid" from bubblewrap's status descriptor, once it has written it.
std::optional<int> read_child_pid(int fd, std::string& buffer) {
    char chunk[512];
    ssize_t n = 0;
    while ((n = ::read(fd, chunk, sizeof chunk)) > 0) buffer.append(chunk, static_cast<std::size_t>(n));
    auto at = buffer.find("\"child-pid\"");
    if (at == std::string::npos) return std::nullopt;
    auto colon = buffer.find(':', at);
    if (colon == std::string::npos) return std::nullopt;
    return std::atoi(buffer.c_str() + colon + 1);
}

// With its own PID namespace, bubblewrap's "child-pid" is the namespace's init; the command is
// that init's one child.
std::optional<int> command_pid(int init_pid) {
    std::string children = read_file(fmt::format("/proc/{0}/task/{0}/children", init_pid).c_str()).value_or("");
    if (children.empty()) return std::nullopt;
    return std::atoi(children.c_str());
}

[[noreturn]] void end_like(int status) {
    if (WIFSIGNALED(status)) {
        int sig = WTERMSIG(status);
        rlimit no_core{0, 0};
        ::setrlimit(RLIMIT_CORE, &no_core);
        std::signal(sig, SIG_DFL);
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, sig);
        ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
        ::raise(sig);
        std::exit(128 + sig);
    }
    std::exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<std::string> profile_text;
    int i = 1;
    for (; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--") {
            ++i;
            break;
        }
        if (arg == "-p" && i + 1 < argc) {
            profile_text = argv[++i];
        } else if (arg == "-f" && i + 1 < argc) {
            const char* file = argv[++i];
            profile_text = read_file(file);
            if (!profile_text) die(exit_data, fmt::format("cannot read the profile {}: {}", file, std::strerror(errno)));
        } else if (arg.starts_with("-")) {
            die(exit_usage, fmt::format("unsupported option {}\nUsage: sandbox-exec -p profile-string [--] command [arguments ...]", arg));
        } else {
            break;
        }
    }
    if (!profile_text) die(exit_usage, "a profile is required (-p profile-string or -f profile-file)");
    if (i >= argc) die(exit_usage, "no command given");

    auto profile = parse_profile(*profile_text);
    if (!profile) die(exit_data, profile.error());
    if (auto checked = bwrap_arguments(*profile); !checked) die(exit_data, checked.error());

    drop_own_folder_from_path();

    // The log spool exists before the command starts, so that the command cannot create it itself.
    auto spool = kernel_log_dir(true);

    std::vector<std::string> command;
    // The log spool is an empty read-only folder inside, whatever the profile allows.
    std::vector<std::string> hidden;
    if (spool) hidden.push_back(spool->string());
    auto bwrap = bwrap_arguments(*profile, hidden);  // refused only for the profile, checked above
    command.push_back("bwrap");
    command.insert(command.end(), bwrap->begin(), bwrap->end());
    // Its own PID namespace ends every process of the command when the command's shell ends, and
    // keeps the tracer and the host's processes out of sight; without capabilities (and, as bubblewrap
    // always sets, no new privileges) mounts stay as they are.
    auto kernel = kernel_interface_arguments();
    command.insert(command.end(), kernel.begin(), kernel.end());
    // Its own host name and System V IPC objects: what it sets there stays inside.
    command.insert(command.end(), {"--unshare-pid", "--unshare-uts", "--unshare-ipc", "--cap-drop", "ALL",
                                   "--new-session", "--die-with-parent", "--json-status-fd", std::to_string(status_fd)});
    // bubblewrap installs the filters in the command just before it runs it: its own set-up never
    // stops for the tracer.
    auto filter = command_call_filter();
    if (!filter) die(exit_os, fmt::format("cannot prepare the seccomp filter: {}", filter.error()));
    auto writes_filter = write_call_filter();
    if (!writes_filter) die(exit_os, fmt::format("cannot prepare the seccomp filter: {}", writes_filter.error()));
    command.insert(command.end(), {"--add-seccomp-fd", std::to_string(command_filter_fd)});
    std::vector<std::string> traced_command = command;
    traced_command.insert(traced_command.end(), {"--add-seccomp-fd", std::to_string(writes_filter_fd)});
    for (auto* words : {&command, &traced_command}) {
        words->push_back("--");
        for (int k = i; k < argc; ++k) words->emplace_back(argv[k]);
    }

    int status_pipe[2];
    if (::pipe2(status_pipe, O_CLOEXEC) != 0) die(exit_os, std::strerror(errno));
    ::fcntl(status_pipe[0], F_SETFL, O_NONBLOCK);

    sigset_t watched;
    sigemptyset(&watched);
    for (int sig : {SIGCHLD, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2}) sigaddset(&watched, sig);
    for (int sig : {SIGCHLD, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2}) std::signal(sig, SIG_DFL);
    sigset_t previous;
    ::sigprocmask(SIG_BLOCK, &watched, &previous);

    // The child waits for the tracer's word before it goes on: '1' when it is traced and so its
    // command may hand its write calls to the tracer, '0' when it runs untraced.
    int go_pipe[2];
    if (::pipe2(go_pipe, O_CLOEXEC) != 0) die(exit_os, std::strerror(errno));

    pid_t child = ::fork();
    if (child < 0) die(exit_os, std::strerror(errno));
    if (child == 0) {
        ::sigprocmask(SIG_SETMASK, &previous, nullptr);
        ::close(go_pipe[1]);
        char word = '0';
        while (::read(go_pipe[0], &word, 1) < 0 && errno == EINTR) {
        }
        // A session keyring of its own, so that the command does not hold the host session's keys.
        // Where the kernel (or an outer sandbox) offers no keyrings there is nothing to share.
        if (::syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, nullptr) < 0 && errno != ENOSYS && errno != EPERM) {
            fmt::print(stderr, "sandbox-exec: cannot give the command a session keyring of its own: {}\n",
                       std::strerror(errno));
            ::_exit(exit_os);
        }
        // All move above the fixed numbers first, so that no placement overwrites another.
        int status_copy = ::fcntl(status_pipe[1], F_DUPFD_CLOEXEC, 10);
        int filter_copy = ::fcntl(*filter, F_DUPFD_CLOEXEC, 10);
        int writes_copy = ::fcntl(*writes_filter, F_DUPFD_CLOEXEC, 10);
        ::dup2(status_copy, status_fd);
        ::dup2(filter_copy, command_filter_fd);
        if (word == '1') ::dup2(writes_copy, writes_filter_fd);
        std::vector<char*> child_argv;
        for (auto& text : word == '1' ? traced_command : command) child_argv.push_back(text.data());
        child_argv.push_back(nullptr);
        ::execvp(child_argv[0], child_argv.data());
        fmt::print(stderr, "sandbox-exec: cannot run {}: {}\n", child_argv[0], std::strerror(errno));
        ::_exit(exit_os);
    }
    ::close(go_pipe[0]);
    ::close(status_pipe[1]);
    ::close(*filter);
    ::close(*writes_filter);
    const bool traced = attach_write_tracer(child);
    std::optional<WriteTracer> tracer;
    if (traced) tracer.emplace(*profile, child);
    char word = traced ? '1' : '0';
    while (::write(go_pipe[1], &word, 1) < 0 && errno == EINTR) {
    }
    ::close(go_pipe[1]);

    // Wait for the sandbox and every traced process, passing on signals sent to us to the sandboxed command.
    std::string status_text;
    int status = 0;
    bool running = true;
    while (running) {
        siginfo_t info{};
        int sig = ::sigwaitinfo(&watched, &info);
        if (sig < 0) continue;
        if (sig == SIGCHLD) {
            int st = 0;
            pid_t done = 0;
            while ((done = ::waitpid(-1, &st, WNOHANG | __WALL)) > 0) {
                if (done == child && (WIFEXITED(st) || WIFSIGNALED(st))) status = st;
                if (tracer) tracer->on_status(done, st);
            }
            if (done < 0 && errno == ECHILD) running = false;
            continue;
        }
        if (info.si_code == SI_USER || info.si_code == SI_QUEUE) {
            auto init = read_child_pid(status_pipe[0], status_text);
            auto target = init ? command_pid(*init) : std::nullopt;
            ::kill(target ? *target : child, sig);
        }
    }
    auto init_pid = read_child_pid(status_pipe[0], status_text);
    ::close(status_pipe[0]);

    if (tracer) {
        std::vector<boost::json::object> records;
        for (const auto& write : tracer->refused()) {
            std::string message = refusal_message(*profile, write.path).value_or("");
            records.push_back(
                kernel_record(denial_event_message(write.pid, write.operation, write.path, message), write.pid));
        }
        if (tracer->omitted() > 0) {
            records.push_back(kernel_record(
                corvo::sandbox::omitted_denials_message(tracer->omitted()) + "\n" + run_denial_message(*profile), 0));
        }
        if (auto published = publish_records(records); !published) {
            fmt::print(stderr, "sandbox-exec: cannot publish denials: {}\n", published.error());
        }
        // bubblewrap reports a command killed by a signal as 128 + the signal; pass the signal itself on.
        // The command is the first child of the namespace's init.
        auto shell = init_pid ? tracer->first_child(*init_pid) : std::nullopt;
        auto ended = shell ? tracer->end_of(*shell) : std::nullopt;
        if (ended && WIFSIGNALED(*ended) && WIFEXITED(status) && WEXITSTATUS(status) == 128 + WTERMSIG(*ended)) {
            end_like(WTERMSIG(*ended));  // a raw wait status for "killed by" is the signal number
        }
    }
    end_like(status);
}
