#pragma once
// The v3 agents' Glob tool: files matching a pattern, through the IDE's file search in the given
// folder or in every workspace folder, newest first, at most 200.

#include "domain/agent_v3/tools/file_tool_base.hpp"
#include "domain/records/agent_v3/tools/catalogue.hpp"
#include "domain/records/agent_v3/tools/tool_results.hpp"

#include <cstdint>
#include <string>

namespace corvo::agent_v3::tools {

inline constexpr std::uint64_t glob_max_results = 200;

// The hits' paths one per line ("No file found" for none), with the limit notice when cut.
std::string glob_result_text(const GlobResult& result, std::uint64_t max_results = glob_max_results);

using GlobOutput = framework::tool::ToolcallResult<GlobResult>;

class GlobTool final : public FileTool<GlobParams, GlobOutput> {
public:
    GlobTool(std::string description, boost::json::value parameters, FileToolEnvironmentFactory environment,
             RemoteToolDefinitions remote = {})
        : FileTool(glob_tool_name, std::move(description), std::move(parameters), std::move(environment),
                   std::move(remote)) {}

    boost::asio::awaitable<std::expected<GlobOutput, framework::tool::ToolError>> call(
        framework::tool::ToolContext context, std::optional<GlobParams> params) const override;
    boost::asio::awaitable<std::expected<boost::json::value, std::string>> format_result(
        framework::tool::ToolContext context, std::optional<GlobParams> params, GlobOutput output) const override;
};

}  // namespace corvo::agent_v3::tools
