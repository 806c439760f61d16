#pragma once
// The catalogue's way to create the diagnostics, search, web, knowledge, todo, preview, marker and
// MCP tools: each reads what it needs from the factory's services by type. Services read:
// RemoteToolDefinitions (optional), DiagnosticsSourceFactory, PageFetcher,
// KnowledgeEnvironmentFactory, McpEnvironmentFactory, and for the fronts over legacy tools a
// shared toolcall::ToolRegistry with a LegacyContextBuilder.

#include "domain/agent_v3/tools/legacy_tool_context.hpp"
#include "domain/agent_v3/tools/tool_catalogue.hpp"

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace corvo::agent_v3::tools {

using CreatedTool = std::expected<std::shared_ptr<framework::tool::Tool>, std::string>;

// The service `T` of the factory, or "<tool>: <T> not available" when it is absent or empty.
template <class T>
std::expected<T, std::string> required_service(const ToolCreationInput& input, std::string_view tool) {
    const T* found = input.services ? input.services->try_get_global<T>() : nullptr;
    if (!found || !*found)
        return std::unexpected(std::string(tool) + ": " + framework::global_type_name<T>() + " not available");
    return *found;
}

// For the fronts over legacy tools: the services' LegacyContextBuilder, and the snake_case tool
// `legacy` of the shared registry run in the contexts it builds. The error names the v3 `tool`
// and what is missing.
std::expected<LegacyContextBuilder, std::string> legacy_contexts(const ToolCreationInput& input, std::string_view tool);
std::expected<LegacyToolRun, std::string> legacy_run(const ToolCreationInput& input, toolcall::ToolName legacy,
                                                     std::string_view tool, LegacyRunArgument run_argument = {});

CreatedTool create_get_diagnostics_tool(const ToolCreationInput& input);
CreatedTool create_search_codebase_tool(const ToolCreationInput& input);
CreatedTool create_web_fetch_tool(const ToolCreationInput& input);
// WebSearch over the services' std::shared_ptr<const web_search::SearchService>, each call's model,
// session and message from the LegacyContextBuilder's contexts.
CreatedTool create_web_search_tool(const ToolCreationInput& input);
// Task over the input's sub-agents (an empty list lists none; no list is an error), with the
// optional RemoteToolDefinitions.
CreatedTool create_task_tool(const ToolCreationInput& input);
CreatedTool create_compact_fake_tool(const ToolCreationInput& input);
CreatedTool create_notify_user_tool(const ToolCreationInput& input);
CreatedTool create_knowledge_tool(const ToolCreationInput& input);
// Skill reads the optional skill::SkillListingServices (without it: the request's IDE, and the
// knowledges gate closed).
CreatedTool create_skill_tool(const ToolCreationInput& input);
CreatedTool create_todo_write_tool(const ToolCreationInput& input);
CreatedTool create_open_preview_tool(const ToolCreationInput& input);
CreatedTool create_run_mcp_tool(const ToolCreationInput& input);
// The file tools over the environment the LegacyContextBuilder's contexts give; Read also takes
// the optional ReadRuleServices, SearchReplace and DeleteFile their legacy tools.
CreatedTool create_read_tool(const ToolCreationInput& input);
CreatedTool create_edit_tool(const ToolCreationInput& input);
CreatedTool create_multi_edit_tool(const ToolCreationInput& input);
CreatedTool create_ls_tool(const ToolCreationInput& input);
CreatedTool create_glob_tool(const ToolCreationInput& input);
CreatedTool create_grep_tool(const ToolCreationInput& input);
CreatedTool create_search_replace_tool(const ToolCreationInput& input);
CreatedTool create_delete_file_tool(const ToolCreationInput& input);
// The streamed writers over the registry's legacy writer of the same name and the legacy
// contexts; WriteRefactorOutput over the contexts' agent context.
CreatedTool create_write_to_file_tool(const ToolCreationInput& input);
CreatedTool create_write_to_product_document_tool(const ToolCreationInput& input);
CreatedTool create_write_refactor_output_tool(const ToolCreationInput& input);

}  // namespace corvo::agent_v3::tools
