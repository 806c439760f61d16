#include "domain/context_enricher/git_command.hpp"

#include "corvo/sandbox/process.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace corvo::context_enricher {

std::expected<std::string, std::string> run_git(const std::string& folder, const std::vector<std::string>& args,
                                                std::chrono::steady_clock::duration limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe failed: ") + std::strerror(errno));

    auto started = sandbox::spawn({.program = "git",
                                   .args = args,
                                   .stdout_fd = fds[1],
                                   .stderr_to_null = true,
                                   .stdin_from_null = true,
                                   .working_dir = folder});
    ::close(fds[1]);
    if (!started) {
        ::close(fds[0]);
        return std::unexpected(std::string("failed to start git: ") + std::strerror(started.error()));
    }
    const pid_t pid = *started;

    std::string out;
    bool timed_out = false;
    char buffer[8192];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        pollfd pfd{fds[0], POLLIN, 0};
        int ready = ::poll(&pfd, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30)));
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (ready == 0) continue;  // the deadline is checked above
        ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    if (timed_out) ::kill(pid, SIGKILL);
    // A child reaped elsewhere (SIGCHLD ignored by the host) counts as a clean exit: its output was read to the end.
    const int status = sandbox::wait_child(pid).value_or(0);
    if (timed_out) return std::unexpected(std::string("git timed out"));
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::unexpected("git exited with status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1));
    return out;
}

std::expected<std::vector<std::string>, std::string> git_diff_names(const std::string& folder,
                                                                    const std::string& base_commit,
                                                                    const std::string& head_commit,
                                                                    std::chrono::steady_clock::duration limit) {
    auto out = run_git(folder, {"diff", "--name-only", "-z", base_commit + ".." + head_commit}, limit);
    if (!out) return std::unexpected(std::move(out.error()));
    std::vector<std::string> names;
    std::size_t start = 0;
    while (start < out->size()) {
        std::size_t end = out->find('\0', start);
        if (end == std::string::npos) end = out->size();
        if (end > start) names.emplace_back(out->substr(start, end - start));
        start = end + 1;
    }
    return names;
}

}  // namespace corvo::context_enricher
