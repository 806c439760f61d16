/*
 * Starts a child process with posix_spawn under a chosen environment, descriptors and signal
 * state, and can collect what it prints. run_captured makes two pipes, hands their write ends to
 * spawn, reads both until they close, the deadline passes or the output cap is reached, then reaps
 * the child through wait_child. Failures come back as errno-style numbers, not exceptions. A
 * caller that uses spawn directly has to reap the returned pid itself.
 */
#include "corvo/sandbox/process.hpp"

#include "corvo/base/env.hpp"
#include "corvo/sandbox/launcher_path.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>

extern char** environ;

namespace corvo::sandbox {

namespace {

// The caller's environment with extra's variables set, and without the library's own secrets.
std::vector<std::string> environment_block(const ExecEnvironment* extra) {
    std::vector<std::string> block;
    std::set<std::string_view> replaced;
    if (extra != nullptr) {
        // The set holds views, not copies, into the keys of extra and into cli_name, so both must
        // stay unchanged while the loop over environ searches it.
        for (const auto& [name, value] : *extra) replaced.insert(name);
    }
    // The launcher path of the process-wide setting, unless the caller names one.
    const std::string cli_name(base::env::sandbox_cli_path.name);
    std::optional<std::string> cli_path;
    if (!replaced.contains(cli_name)) {
        cli_path = sandbox_cli_path();
        // Marked as replaced only when there is a path to put in its place; otherwise an inherited
        // value of the variable passes through.
        if (cli_path) replaced.insert(cli_name);
    }
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        std::string_view text(*entry);
        // An entry without '=' counts as a name in full, because substr with npos takes the whole
        // text.
        std::string_view name = text.substr(0, text.find('='));
        if (replaced.contains(name) || base::is_library_secret(name)) continue;
        block.emplace_back(text);
    }
    if (extra != nullptr) {
        for (const auto& [name, value] : *extra)
            if (!base::is_library_secret(name)) block.push_back(name + "=" + value);
    }
    if (cli_path) block.push_back(cli_name + "=" + *cli_path);
    return block;
}

// Builds the null-terminated array that posix_spawnp expects. The pointers lead into texts, so the
// strings must not be changed, moved or destroyed before the spawn call returns.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    out.reserve(texts.size() + 1);
    for (auto& text : texts) out.push_back(text.data());
    out.push_back(nullptr);
    return out;
}

}  // namespace

std::expected<pid_t, int> spawn(const SpawnRequest& request) {
    std::vector<std::string> argv_texts;
    argv_texts.push_back(request.program);
    argv_texts.insert(argv_texts.end(), request.args.begin(), request.args.end());
    auto env_texts = environment_block(request.extra_env);
    auto argv = pointers(argv_texts);
    auto envp = pointers(env_texts);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    // The child performs these actions in the order they are added. dup2 leaves the copy without
    // the close-on-exec flag, so pipe ends opened with O_CLOEXEC survive the exec only as
    // descriptors 1 and 2.
    if (request.stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, request.stdout_fd, STDOUT_FILENO);
    if (request.stdin_from_null) posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (request.stderr_fd >= 0)
        posix_spawn_file_actions_adddup2(&actions, request.stderr_fd, STDERR_FILENO);
    else if (request.stderr_to_null)
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    if (request.working_dir) posix_spawn_file_actions_addchdir_np(&actions, request.working_dir->c_str());

    sigset_t defaults;
    sigemptyset(&defaults);
    // A signal the parent ignores would stay ignored across exec, and a blocked one would stay
    // blocked, so the child gets default actions and an empty mask.
    for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGPIPE, SIGXFSZ, SIGCHLD, SIGUSR1, SIGUSR2}) sigaddset(&defaults, sig);
    sigset_t empty;
    sigemptyset(&empty);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &empty);
    // Without these flags the two signal sets above have no effect.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    pid_t pid = -1;
    // The error is the return value, not errno, and pid is meaningful only when it is 0.
    int rc = posix_spawnp(&pid, request.program.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return std::unexpected(rc);
    return pid;
}

// Returns the raw wait status, to be taken apart with WIFEXITED and its relatives. A wait
// interrupted by a signal is retried.
std::expected<int, int> wait_child(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return std::unexpected(errno);
    }
    return status;
}

CapturedRun run_captured(SpawnRequest request, std::optional<std::chrono::steady_clock::time_point> deadline,
                         std::optional<OutputCap> cap) {
    CapturedRun run;
    int out_fds[2];
    int err_fds[2];
    if (::pipe2(out_fds, O_CLOEXEC) != 0) {
        run.start_error = errno;
        return run;
    }
    if (::pipe2(err_fds, O_CLOEXEC) != 0) {
        run.start_error = errno;
        ::close(out_fds[0]);
        ::close(out_fds[1]);
        return run;
    }
    request.stdout_fd = out_fds[1];
    request.stderr_fd = err_fds[1];
    request.stderr_to_null = false;
    // The parent's write ends are closed right after this, whether or not the spawn worked: while
    // one stayed open here, read would never report end of file.
    auto started = spawn(request);
    ::close(out_fds[1]);
    ::close(err_fds[1]);
    if (!started) {
        ::close(out_fds[0]);
        ::close(err_fds[0]);
        run.start_error = started.error();
        return run;
    }
    // Both pipes are drained together, so that neither fills and holds the child up.
    pollfd fds[2] = {{out_fds[0], POLLIN, 0}, {err_fds[0], POLLIN, 0}};
    std::string* sinks[2] = {&run.out, &run.err};
    char buffer[65536];
    int open = 2;
    // The whole lines of standard output kept so far; true when the capture must stop there.
    std::size_t kept = 0, kept_lines = 0;
    // Advances kept over complete lines, resuming where the last call stopped. With a cap of 2
    // lines, "a\nb\nc" gives kept = 4 and true, while "a\nb\n" gives false, as nothing lies beyond
    // the cap. An unfinished line counts once its bytes alone pass the limit: with 5 bytes,
    // "abc\ndefg" keeps "abc\n".
    auto past_cap = [&] {
        for (;;) {
            if (run.out.size() == kept) return false;
            if (kept_lines == cap->lines) return true;
            const auto line_end = run.out.find('\n', kept);
            const std::size_t end = line_end == std::string::npos ? run.out.size() : line_end + 1;
            if (end > cap->bytes) return true;
            if (line_end == std::string::npos) return false;
            kept = end;
            ++kept_lines;
        }
    };
    while (open > 0) {
        int wait_ms = -1;
        if (deadline) {
            // Rounded up, so 0.4 ms left waits 1 ms instead of becoming 0 and ending the run
            // early.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                run.timed_out = true;
                break;
            }
            // The bound, about 12 days, keeps the value within int; a longer deadline just goes
            // round the loop again.
            wait_ms = static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30));
        }
        const int ready = ::poll(fds, 2, wait_ms);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) break;
        for (int i = 0; i < 2; ++i) {
            // Any event leads to a read, a hang-up included, so data still in the pipe is taken
            // before end of file. poll skips entries whose descriptor is -1.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
                continue;
            }
            sinks[i]->append(buffer, static_cast<std::size_t>(n));
            if (i == 0 && cap && past_cap()) {
                // Drops the partial or surplus text after the last whole line allowed. Standard
                // error is still read until it closes or the deadline passes.
                run.out.resize(kept);
                run.truncated = true;
                // Killed before its pipes close, here and at the deadline: a broken pipe could end it first.
                ::kill(*started, SIGKILL);
                ::close(fds[0].fd);
                fds[0].fd = -1;
                --open;
            }
        }
    }
    if (run.timed_out) ::kill(*started, SIGKILL);
    for (auto& f : fds)
        if (f.fd >= 0) ::close(f.fd);
    // Has to follow the kill above, since a child that outlived its deadline would otherwise hold
    // up this wait.
    run.status = wait_child(*started).value_or(0);
    return run;
}

}  // namespace corvo::sandbox
