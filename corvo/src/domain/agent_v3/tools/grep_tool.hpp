#pragma once
// The v3 agents' Grep tool: ripgrep over the workspace (or one folder or file inside it), in one
// of three output modes: the matching lines ("content"), the matching files, newest first
// ("files_with_matches", the default) or the matches per file ("count").

#include "domain/agent_v3/tools/file_tool_base.hpp"
#include "domain/records/agent_v3/tools/catalogue.hpp"
#include "domain/records/agent_v3/tools/tool_results.hpp"

#include <optional>
#include <string>
#include <vector>

namespace corvo::agent_v3::tools {

// The search's workspace bound: a path outside every workspace folder (by whole components, links
// and ".." resolved) is refused with "No workspace folder found as parent of path: ".
std::optional<std::string> path_outside_workspace(const GrepParams& params, const std::vector<std::string>& folders);

using GrepOutput = framework::tool::ToolcallResult<GrepResult>;

class GrepTool final : public FileTool<GrepParams, GrepOutput> {
public:
    GrepTool(std::string description, boost::json::value parameters, FileToolEnvironmentFactory environment,
             RemoteToolDefinitions remote = {})
        : FileTool(grep_tool_name, std::move(description), std::move(parameters), std::move(environment),
                   std::move(remote)) {}

    boost::asio::awaitable<std::expected<GrepOutput, framework::tool::ToolError>> call(
        framework::tool::ToolContext context, std::optional<GrepParams> params) const override;
    // The search output's `content`.
    boost::asio::awaitable<std::expected<boost::json::value, std::string>> format_result(
        framework::tool::ToolContext context, std::optional<GrepParams> params, GrepOutput output) const override;
};

}  // namespace corvo::agent_v3::tools
