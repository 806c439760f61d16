#pragma once
// Small helpers of the prompt stack: the lines describing the user's terminals, a diagnostic
// severity's label, whether the apply-patch tool goes under its snake_case name, and whether a
// workspace folder has any skill or any knowledge skill (plain blocking reads; file system errors
// count as "not found").

#include "domain/records/model/model_extra_config.hpp"
#include "infrastructure/protocol/request_records.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::agent_process_v3 {

// "- terminal_id: <id>, shell_type: <shell>, idle: <true|false>, cwd: <cwd>" and, for a terminal
// running a command, ", command: <command>" and ", command_id: <id>" when known.
std::vector<std::string> format_terminal_lines(const std::vector<protocol::TerminalInfoItem>& terminals);

// "Hint" 1, "Info" 2, "Warning" 4, "Error" 8, "Unknown" for any other code.
std::string_view diagnostic_severity_label(std::uint64_t severity);

// VEMO_FORCE_V3_RENAME_CUSTOM_TOOL_APPLY_PATCH_NAME equal to "true", else the model's switch.
bool should_rename_apply_patch_tool(const model::ModelExtraConfig* extra);

// <workspace>/.vemo/knowledges
std::filesystem::path knowledges_dir(std::string_view workspace_folder);

// A file named exactly "SKILL.md" at most ten levels below the workspace's knowledges folder.
bool has_knowledge_skills(std::string_view workspace_folder);

// Any skill for the folder: a skill folder (a direct subfolder holding "SKILL.md") under the
// built-in skills folder, the global roots or the folder's project roots, or a Markdown file at
// most ten levels below its knowledges folder (names beginning with "." skipped).
bool has_skills(std::string_view workspace_folder);

}  // namespace corvo::agent_process_v3
