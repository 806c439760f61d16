#include "domain/context_enricher/git_command.hpp"

#include "corvo/base/env.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace corvo::context_enricher {
namespace {

std::vector<std::string> child_environment() {
    std::vector<std::string> block;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        std::string_view text(*entry);
        if (base::is_library_secret(text.substr(0, text.find('=')))) continue;
        block.emplace_back(text);
    }
    return block;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    out.reserve(texts.size() + 1);
    for (auto& text : texts) out.push_back(text.data());
    out.push_back(nullptr);
    return out;
}

int wait_status(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

}  // namespace

std::expected<std::string, std::string> run_git(const std::string& folder, const std::vector<std::string>& args,
                                                std::chrono::steady_clock::duration limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe failed: ") + std::strerror(errno));

    std::vector<std::string> argv_texts{"git"};
    argv_texts.insert(argv_texts.end(), args.begin(), args.end());
    auto env_texts = child_environment();
    auto argv = pointers(argv_texts);
    auto envp = pointers(env_texts);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGPIPE, SIGCHLD}) sigaddset(&defaults, sig);
    sigset_t empty;
    sigemptyset(&empty);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &empty);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, "git", &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        return std::unexpected(std::string("failed to start git: ") + std::strerror(rc));
    }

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
    const int status = wait_status(pid);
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
