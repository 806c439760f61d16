#include "corvo/sandbox/workspace_git.hpp"

#include <array>
#include <string_view>
#include <utility>

namespace corvo::sandbox {

namespace {

// Each one checked against git 2.39 with a repository naming a program for it. protocol.allow
// also stops a lazy fetch from a promisor remote, and with it core.sshCommand,
// remote.<name>.uploadpack, askpass and credential helpers.
constexpr std::array<std::string_view, 9> repository_programs_off = {
    "--no-pager",
    "-c", "core.fsmonitor=false",
    "-c", "core.hooksPath=/dev/null",
    "-c", "protocol.allow=never",
    "-c", "log.showSignature=false",
};

// External diffs and text conversions off, and colour (color.diff=always would colour a patch
// written to a pipe).
constexpr std::array<std::string_view, 3> diff_switches = {"--no-ext-diff", "--no-textconv", "--no-color"};

}  // namespace

std::vector<std::string> workspace_git_args(std::vector<std::string> args) {
    std::vector<std::string> all(repository_programs_off.begin(), repository_programs_off.end());
    const bool shows_diffs = !args.empty() && (args.front() == "diff" || args.front() == "log");
    auto rest = args.begin();
    if (shows_diffs) {
        all.push_back(std::move(*rest++));
        all.insert(all.end(), diff_switches.begin(), diff_switches.end());
    }
    all.insert(all.end(), std::make_move_iterator(rest), std::make_move_iterator(args.end()));
    return all;
}

CapturedRun run_workspace_git(const std::string& folder, std::vector<std::string> args,
                              std::chrono::steady_clock::time_point deadline, OutputCap cap) {
    static const ExecEnvironment no_prompt{{"GIT_TERMINAL_PROMPT", "0"}};
    return run_captured({.program = "git",
                         .args = workspace_git_args(std::move(args)),
                         .extra_env = &no_prompt,
                         .stdin_from_null = true,
                         .working_dir = folder},
                        deadline, cap);
}

}  // namespace corvo::sandbox
