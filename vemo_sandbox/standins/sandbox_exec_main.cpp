// Linux stand-in of macOS sandbox-exec: sandbox-exec -p PROFILE [--] COMMAND [ARGS...]
// (or -f PROFILE_FILE). The file-write rules of the profile are enforced with bubblewrap; when
// strace works, the writes refused are published for our `log stream` as kernel denial messages.

#include "child_filter.hpp"
#include "kernel_log.hpp"
#include "profile_parser.hpp"
#include "strace_report.hpp"

#include "corvo/base/env.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace corvo::vemo_sandbox::standin;

namespace {

constexpr int exit_usage = 64;
constexpr int exit_data = 65;
constexpr int exit_os = 71;
constexpr int status_fd = 3;
constexpr int seccomp_fd = 4;

[[noreturn]] void die(int status, std::string_view message) {
    fmt::print(stderr, "sandbox-exec: {}\n", message);
    std::exit(status);
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Our own folder leaves PATH for the sandboxed command, so it sees the system's programs.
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
    ::setenv("PATH", kept.c_str(), 1);
}

// Whether strace can be found on PATH.
bool strace_on_path() {
    auto path = corvo::base::read_env_bytes(corvo::base::env::path);
    if (!path) return false;
    std::string_view rest(*path);
    while (true) {
        auto colon = rest.find(':');
        std::string_view piece = rest.substr(0, colon);
        if (!piece.empty() && ::access(fmt::format("{}/strace", piece).c_str(), X_OK) == 0) return true;
        if (colon == std::string_view::npos) return false;
        rest.remove_prefix(colon + 1);
    }
}

// Whether this process may trace its children, checked in place: running strace itself to find
// out would cost as much as the traced run.
bool ptrace_permitted() {
    pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
        if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(1);
        ::raise(SIGSTOP);
        ::_exit(0);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    bool stopped = WIFSTOPPED(status);
    if (stopped) {
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    return stopped;
}

bool strace_usable() { return strace_on_path() && ptrace_permitted(); }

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
    std::string children = read_file(fmt::format("/proc/{0}/task/{0}/children", init_pid));
    if (children.empty()) return std::nullopt;
    return std::atoi(children.c_str());
}

// The command's pid inside its namespace, from the init's fork in the init's own trace:
// "clone(...) = 2".
std::optional<int> traced_command_pid(std::string_view init_trace) {
    std::size_t first = std::string_view::npos;
    for (std::string_view call : {" clone(", " clone3(", " fork(", " vfork("}) first = std::min(first, init_trace.find(call));
    if (first == std::string_view::npos) return std::nullopt;
    std::string_view line = init_trace.substr(first, init_trace.find('\n', first) - first);
    auto result = line.rfind(") = ");
    if (result == std::string_view::npos) return std::nullopt;
    int pid = std::atoi(line.data() + result + 4);
    if (pid <= 0) return std::nullopt;
    return pid;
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
            profile_text = read_file(argv[++i]);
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

    bool traced = strace_usable();
    char trace_template[] = "/tmp/vemo-sbx-trace-XXXXXX";
    std::string trace_dir;
    if (traced) {
        auto tmp = corvo::base::read_env_bytes(corvo::base::env::tmpdir);
        std::string pattern =
            fmt::format("{}/vemo-sbx-trace-XXXXXX", tmp && tmp->starts_with('/') ? std::string_view(*tmp) : "/tmp");
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (::mkdtemp(buffer.data()) != nullptr) {
            trace_dir = buffer.data();
        } else if (::mkdtemp(trace_template) != nullptr) {
            trace_dir = trace_template;
        } else {
            traced = false;
        }
    }

    std::vector<std::string> command;
    if (traced) {
        // Only the calls that can be refused stop the command (seccomp-bpf); the rest run untraced.
        // Pids stay as the command's namespace numbers them: translating them costs a scan of the
        // host's processes per fork.
        command = {"strace", "-f", "-ff", "-q", "-ttt", "-y", "--seccomp-bpf", "-s", "65535",
                   "-e", "trace=" + traced_calls(), "-o", trace_dir + "/t"};
    }
    // The tracer's output and the log spool are empty read-only folders inside, whatever the profile allows.
    std::vector<std::string> hidden;
    if (traced) hidden.push_back(trace_dir);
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
    auto filter = traced_children_filter();
    if (!filter) die(exit_os, fmt::format("cannot prepare the seccomp filter: {}", filter.error()));
    command.insert(command.end(), {"--seccomp", std::to_string(seccomp_fd), "--"});
    for (int k = i; k < argc; ++k) command.emplace_back(argv[k]);

    int status_pipe[2];
    if (::pipe2(status_pipe, O_CLOEXEC) != 0) die(exit_os, std::strerror(errno));
    ::fcntl(status_pipe[0], F_SETFL, O_NONBLOCK);

    sigset_t watched;
    sigemptyset(&watched);
    for (int sig : {SIGCHLD, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2}) sigaddset(&watched, sig);
    for (int sig : {SIGCHLD, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2}) std::signal(sig, SIG_DFL);
    sigset_t previous;
    ::sigprocmask(SIG_BLOCK, &watched, &previous);

    pid_t child = ::fork();
    if (child < 0) die(exit_os, std::strerror(errno));
    if (child == 0) {
        ::sigprocmask(SIG_SETMASK, &previous, nullptr);
        // Both move above the fixed numbers first, so that neither placement overwrites the other.
        int status_copy = ::fcntl(status_pipe[1], F_DUPFD_CLOEXEC, 10);
        int filter_copy = ::fcntl(*filter, F_DUPFD_CLOEXEC, 10);
        ::dup2(status_copy, status_fd);
        ::dup2(filter_copy, seccomp_fd);
        std::vector<char*> child_argv;
        for (auto& word : command) child_argv.push_back(word.data());
        child_argv.push_back(nullptr);
        ::execvp(child_argv[0], child_argv.data());
        fmt::print(stderr, "sandbox-exec: cannot run {}: {}\n", child_argv[0], std::strerror(errno));
        ::_exit(exit_os);
    }
    ::close(status_pipe[1]);
    ::close(*filter);

    // Wait for the sandbox while passing on signals sent to us to the sandboxed command.
    std::string status_text;
    int status = 0;
    while (true) {
        siginfo_t info{};
        int sig = ::sigwaitinfo(&watched, &info);
        if (sig < 0) continue;
        if (sig == SIGCHLD) {
            pid_t done = ::waitpid(child, &status, WNOHANG);
            if (done == child) break;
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

    if (traced) {
        std::vector<RefusedWrite> refused;
        std::optional<int> shell_signal;
        std::error_code ec;
        if (init_pid) {
            // The init reaps the command: its wait4 tells how the command ended.
            std::string init_trace = read_file(fmt::format("{}/t.{}", trace_dir, *init_pid));
            if (auto shell_pid = traced_command_pid(init_trace)) shell_signal = reaped_signal(init_trace, *shell_pid);
        }
        for (const auto& entry : fs::directory_iterator(trace_dir, ec)) {
            std::string name = entry.path().filename().string();
            auto dot = name.rfind('.');
            if (dot == std::string::npos) continue;
            int pid = std::atoi(name.c_str() + dot + 1);
            std::string trace = read_file(entry.path());
            auto found = refused_writes(trace, pid, *profile);
            refused.insert(refused.end(), found.begin(), found.end());
        }
        fs::remove_all(trace_dir, ec);

        std::stable_sort(refused.begin(), refused.end(), [](const auto& a, const auto& b) { return a.time < b.time; });
        std::vector<boost::json::object> records;
        for (const auto& write : refused) {
            std::string message = refusal_message(*profile, write.path).value_or("");
            records.push_back(
                kernel_record(denial_event_message(write.pid, write.operation, write.path, message), write.pid));
        }
        if (auto published = publish_records(records); !published) {
            fmt::print(stderr, "sandbox-exec: cannot publish denials: {}\n", published.error());
        }
        // bubblewrap reports a command killed by a signal as 128 + the signal; pass the signal itself on.
        if (shell_signal && WIFEXITED(status) && WEXITSTATUS(status) == 128 + *shell_signal) {
            end_like(*shell_signal);  // a raw wait status for "killed by" is the signal number
        }
    }
    end_like(status);
}
