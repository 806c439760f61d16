#pragma once
// git run on its own in a folder the user opened. Such a folder may come from anyone, and its
// .git/config and .gitattributes can name programs git would start (an fsmonitor, hooks, a pager,
// external diff drivers and text conversions, a signature checker, the transport of a lazy fetch
// of missing objects); these runs switch them off, and are bounded in time and in output.
// Blocking: call it on the blocking pool.

#include "corvo/sandbox/process.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace corvo::sandbox {

// The standard output a workspace git run keeps unless its caller gives a cap of its own.
inline constexpr OutputCap workspace_git_output_cap{.bytes = std::size_t{64} << 20, .lines = SIZE_MAX};

// The whole command line after "git": the switches that keep the repository's programs off, then
// `args`; for "diff" and "log", external diffs, text conversions and colour off too.
std::vector<std::string> workspace_git_args(std::vector<std::string> args);

// `git <args>` run in `folder` as run_captured runs it, with standard input from /dev/null and no
// terminal prompt; killed at the deadline or once standard output passes `cap`.
CapturedRun run_workspace_git(const std::string& folder, std::vector<std::string> args,
                              std::chrono::steady_clock::time_point deadline,
                              OutputCap cap = workspace_git_output_cap);

}  // namespace corvo::sandbox
