#include "corvo/sandbox/process.hpp"

#include "corvo/base/env.hpp"
#include "corvo/sandbox/launcher_path.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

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
        for (const auto& [name, value] : *extra) replaced.insert(name);
    }
    // The launcher path of the process-wide setting, unless the caller names one.
    const std::string cli_name(base::env::sandbox_cli_path.name);
    std::optional<std::string> cli_path;
    if (!replaced.contains(cli_name)) {
        cli_path = sandbox_cli_path();
        if (cli_path) replaced.insert(cli_name);
    }
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        std::string_view text(*entry);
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
    if (request.stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, request.stdout_fd, STDOUT_FILENO);
    if (request.stdin_from_null) posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (request.stderr_fd >= 0)
        posix_spawn_file_actions_adddup2(&actions, request.stderr_fd, STDERR_FILENO);
    else if (request.stderr_to_null)
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    if (request.working_dir) posix_spawn_file_actions_addchdir_np(&actions, request.working_dir->c_str());

    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGPIPE, SIGCHLD, SIGUSR1, SIGUSR2}) sigaddset(&defaults, sig);
    sigset_t empty;
    sigemptyset(&empty);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &empty);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    pid_t pid = -1;
    int rc = posix_spawnp(&pid, request.program.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return std::unexpected(rc);
    return pid;
}

std::expected<int, int> wait_child(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return std::unexpected(errno);
    }
    return status;
}

}  // namespace corvo::sandbox
