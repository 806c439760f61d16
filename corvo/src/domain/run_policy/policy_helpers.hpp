#pragma once
// The small pure helpers of the run policy: pattern lists over commands and paths, the file paths a
// tool call names, which tools the policy governs, shells by name.

#include "domain/toolcall/command_match.hpp"
#include "domain/toolcall/tool_name.hpp"

#include <boost/json/value.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::run_policy {

using toolcall::ShellKind;

// True when `patterns` is not empty and every subject is covered by one of them. A pattern with
// "*" must match the whole subject ("**": any run, "*": any run without "/", other characters as
// regular-expression syntax; one that does not compile covers nothing); any other pattern covers
// the subjects that begin with it. Case-sensitive.
bool match_command_patterns(const std::vector<std::string>& subjects, const std::vector<std::string>& patterns);

// The wildcard pattern as the regular expression it stands for, anchored at both ends.
std::string wildcard_pattern_regex(std::string_view pattern);

// "file_path" of the single-file writers, the text elements of "file_paths" of the deleters.
std::vector<std::string> extract_tool_file_paths(const boost::json::value& params, toolcall::ToolName tool);

// The paths, in order, that lie under none of the folders (all of them when there is no folder),
// each resolved (`resolved_tool_path`). Touches the file system.
std::vector<std::string> filter_outside_workspace_files(const std::vector<std::string>& paths,
                                                        const std::vector<std::string>& folders);

// Whether the confirmation policy governs the tool: "mcp_" names and nine tool kinds.
bool needs_confirm_policy(std::string_view tool_name);
inline bool is_mcp_tool(std::string_view tool_name) { return needs_confirm_policy(tool_name); }

// The tool kind the policy sees: run_mcp for "mcp_" names.
toolcall::ToolName policy_tool_kind(std::string_view tool_name);

// Whether the kind writes files and is checked for paths outside the workspace.
bool is_file_writing_kind(toolcall::ToolName kind);

// Lower-cased names: "bash"/"gitbash", "fish", "zsh", "powershell"/"pwsh"/"powershell5"/"powershell7+";
// anything else is Bash.
ShellKind parse_shell_kind(std::string_view name);
std::string_view shell_kind_debug(ShellKind kind);

bool is_running_as_root();

// Each text lower-cased (Unicode), in order.
std::vector<std::string> to_lowercase_list(const std::vector<std::string>& texts);

// n characters of A-Z, a-z, 0-9, uniform, from a per-thread generator.
std::string random_alphanumeric(std::size_t n);

// Rust-style debug forms used in the decision's log lines.
std::string debug_list(const std::vector<std::string>& list);
std::string debug_opt(const std::optional<std::string>& text);
std::string debug_opt(const std::optional<std::vector<std::string>>& list);

}  // namespace corvo::run_policy
