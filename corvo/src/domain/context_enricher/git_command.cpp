/*
 * Runs git as a child process and turns its outcome into captured output or one line of error
 * text; git_diff_names builds on run_git and hands a failed run's message on unchanged.
 */
#include "domain/context_enricher/git_command.hpp"

#include "corvo/sandbox/workspace_git.hpp"

#include <cstring>
#include <sys/wait.h>
#include <utility>

namespace corvo::context_enricher {

std::expected<std::string, std::string> run_git(const std::string& folder, const std::vector<std::string>& args,
                                                std::chrono::steady_clock::duration limit) {
    auto run = sandbox::run_workspace_git(folder, args, std::chrono::steady_clock::now() + limit);
    if (run.start_error != 0) return std::unexpected(std::string("failed to start git: ") + std::strerror(run.start_error));
    if (run.timed_out) return std::unexpected(std::string("git timed out"));
    // Cut output is refused whole, since a list that stops in the middle of a path could name a
    // file that was never changed.
    if (run.truncated) return std::unexpected(std::string("git output too large"));
    // A child reaped elsewhere (SIGCHLD ignored by the host) counts as a clean exit: its output was read to the end.
    const int status = run.status;
    // WEXITSTATUS has a meaning only after WIFEXITED, so a child ended by a signal is reported as
    // status -1.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::unexpected("git exited with status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1));
    return std::move(run.out);
}

std::expected<std::vector<std::string>, std::string> git_diff_names(const std::string& folder,
                                                                    const std::string& base_commit,
                                                                    const std::string& head_commit,
                                                                    std::chrono::steady_clock::duration limit) {
    // With -z git ends each path with a NUL and leaves unusual names unquoted, so spaces and line
    // feeds in them survive.
    auto out = run_git(folder, {"diff", "--name-only", "-z", base_commit + ".." + head_commit}, limit);
    if (!out) return std::unexpected(std::move(out.error()));
    std::vector<std::string> names;
    std::size_t start = 0;
    while (start < out->size()) {
        std::size_t end = out->find('\0', start);
        // Output "a\0b\0" gives "a" from 0 to 1 and "b" from 2 to 3, then start is 4 and the loop
        // ends; a last path without its NUL is still taken.
        if (end == std::string::npos) end = out->size();
        if (end > start) names.emplace_back(out->substr(start, end - start));
        start = end + 1;
    }
    return names;
}

}  // namespace corvo::context_enricher
