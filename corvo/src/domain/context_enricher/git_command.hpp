#pragma once
// Running git in a folder by argument list (no shell), with a deadline after which the child is
// killed, as sandbox::run_workspace_git runs it (none of the repository's own programs).
// Blocking: call it on the blocking pool.

#include <chrono>
#include <expected>
#include <string>
#include <vector>

namespace corvo::context_enricher {

// Standard output of `git <args>` run in `folder`; fails when git cannot start, exits other than
// 0, is still running at the deadline, or writes more than sandbox::workspace_git_output_cap.
std::expected<std::string, std::string> run_git(const std::string& folder, const std::vector<std::string>& args,
                                                std::chrono::steady_clock::duration limit);

// The paths changed between two commits (git diff --name-only -z base..head).
std::expected<std::vector<std::string>, std::string> git_diff_names(const std::string& folder,
                                                                    const std::string& base_commit,
                                                                    const std::string& head_commit,
                                                                    std::chrono::steady_clock::duration limit);

}  // namespace corvo::context_enricher
