#pragma once
// What the wiki's git runs and its JSON files share: git run in the workspace with both outputs
// captured, and the two-space JSON text of meta.json.

#include "corvo/sandbox/workspace_git.hpp"

#include <boost/json/value.hpp>

#include <chrono>
#include <string>
#include <vector>

namespace corvo::wiki {

struct CommandRun {
    bool started = false;
    std::string start_error;  // the operating system's text when the child could not start
    bool succeeded = false;   // ended normally with status 0, within the time and the cap
    bool truncated = false;   // standard output passed the cap: the child was killed
    std::string out;          // UTF-8, invalid bytes replaced
    std::string err;          // also says when the run was stopped at the limit or the cap
};

// How long one git run of the wiki may take before it is killed.
inline constexpr std::chrono::seconds wiki_git_limit{10};

// Runs `git args` in `folder` through sandbox::run_workspace_git, for at most wiki_git_limit.
// Blocking: call it on the blocking pool.
CommandRun run_git_in_folder(const std::string& folder, std::vector<std::string> args,
                             sandbox::OutputCap cap = sandbox::workspace_git_output_cap);

// The value written with two spaces of indent per level and ": " after each key, no line end
// after the last closing bracket; empty objects and arrays as {} and [].
std::string indented_json(const boost::json::value& value);

}  // namespace corvo::wiki
