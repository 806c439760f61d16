#pragma once
// The v3 agents' tool catalogue: the name each tool reports (and InvalidParam carries), the
// parameter record it reads, and the descriptions and schemas that are fixed rather than stored
// with the tool.

#include "domain/records/agent_v3/tools/tool_params.hpp"
#include "domain/records/toolcall/tools/tool_params.hpp"

#include <boost/json/value.hpp>

#include <span>
#include <string>
#include <string_view>

namespace corvo::agent_v3::tools {

inline constexpr std::string_view knowledge_tool_name = "Knowledge";
inline constexpr std::string_view complete_tool_name = "Complete";
inline constexpr std::string_view task_tool_name = "Task";
inline constexpr std::string_view ask_user_question_tool_name = "AskUserQuestion";
inline constexpr std::string_view compact_fake_tool_name = "CompactFake";
inline constexpr std::string_view exit_plan_mode_tool_name = "ExitPlanMode";
inline constexpr std::string_view todo_write_tool_name = "TodoWrite";
inline constexpr std::string_view skill_tool_name = "Skill";
inline constexpr std::string_view read_tool_name = "Read";
inline constexpr std::string_view write_tool_name = "Write";
inline constexpr std::string_view edit_tool_name = "Edit";
inline constexpr std::string_view multi_edit_tool_name = "MultiEdit";
inline constexpr std::string_view search_replace_tool_name = "SearchReplace";
inline constexpr std::string_view write_to_file_tool_name = "write_to_file";
inline constexpr std::string_view write_to_product_document_tool_name = "write_to_product_document";
inline constexpr std::string_view delete_file_tool_name = "DeleteFile";
inline constexpr std::string_view apply_patch_tool_name = "ApplyPatch";
inline constexpr std::string_view ls_tool_name = "LS";
inline constexpr std::string_view glob_tool_name = "Glob";
inline constexpr std::string_view grep_tool_name = "Grep";
inline constexpr std::string_view run_command_tool_name = "RunCommand";
inline constexpr std::string_view check_command_status_tool_name = "CheckCommandStatus";
inline constexpr std::string_view stop_command_tool_name = "StopCommand";
inline constexpr std::string_view get_diagnostics_tool_name = "GetDiagnostics";
inline constexpr std::string_view open_preview_tool_name = "OpenPreview";
inline constexpr std::string_view web_fetch_tool_name = "WebFetch";
inline constexpr std::string_view search_codebase_tool_name = "SearchCodebase";
inline constexpr std::string_view run_mcp_tool_name = "run_mcp";

// The name the ApplyPatch tool declares when the model wants snake_case names.
inline constexpr std::string_view apply_patch_snake_case_name = "apply_patch";

inline constexpr std::string_view knowledge_tool_description =
    "Get available knowledges from the workspace. You can list all knowledges or get the full detail of a "
    "specific knowledge by title.";
inline constexpr std::string_view skill_tool_description =
    "Get available skills from the workspace. Skills are reusable code templates or utilities that can help with "
    "development tasks. You can list all skills or get detailed information about a specific skill by providing "
    "its name.";
inline constexpr std::string_view run_mcp_tool_description =
    "Run MCP (Model Context Protocol) service to interact with external tools and services";

// The Knowledge tool's own schema: "command" ("list" or "get", required) and "title".
boost::json::value knowledge_parameters();
// The Skill tool's schema, with the given text describing "name".
boost::json::value skill_parameters(std::string_view name_description);
// An object titled "RunMcpParams" that admits any keys.
boost::json::value run_mcp_parameters();

// The text the Skill tool shows the model for a result.
std::string skill_result_text(std::string_view skill_path, std::string_view skill_detail);

// One tool of the catalogue: the name it reports and the type text of its parameter record.
struct CatalogueEntry {
    std::string_view name;
    std::string_view param_type;
};

// Every tool of the catalogue in a fixed order: agent-flow and knowledge tools, file tools, then
// command, environment and extension tools.
std::span<const CatalogueEntry> tool_catalogue();

}  // namespace corvo::agent_v3::tools
