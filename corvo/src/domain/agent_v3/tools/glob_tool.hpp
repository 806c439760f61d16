#pragma once
// The v3 agents' Glob tool: files matching a pattern, through the IDE's file search in the given
// folder or in every workspace folder, newest first, at most 200.

#include "domain/agent_v3/tools/file_tool_frame.hpp"
#include "domain/records/agent_v3/tools/catalogue.hpp"
#include "domain/records/agent_v3/tools/tool_results.hpp"
#include "framework/tool/typed_tool.hpp"

#include <cstdint>
#include <string>

namespace corvo::agent_v3::tools {

inline constexpr std::uint64_t glob_max_results = 200;

// The hits' paths one per line ("No file found" for none), with the limit notice when cut.
std::string glob_result_text(const GlobResult& result, std::uint64_t max_results = glob_max_results);

using GlobOutput = framework::tool::ToolcallResult<GlobResult>;

class GlobTool final : public framework::tool::TypedTool<GlobParams, GlobOutput> {
public:
    GlobTool(std::string description, boost::json::value parameters, FileToolEnvironmentFactory environment,
             RemoteToolDefinitions remote = {})
        : description_(std::move(description)), parameters_(std::move(parameters)),
          environment_(std::move(environment)), remote_(std::move(remote)) {}

    std::string name() const override { return std::string(glob_tool_name); }
    std::string description() const override { return description_; }
    boost::json::value parameters() const override { return parameters_; }
    boost::asio::awaitable<std::vector<framework::tool::ToolDeclaration>> definitions(
        framework::tool::ToolContext context) const override;
    boost::asio::awaitable<std::expected<GlobOutput, framework::tool::ToolError>> call(
        framework::tool::ToolContext context, std::optional<GlobParams> params) const override;
    boost::asio::awaitable<std::expected<boost::json::value, std::string>> format_result(
        framework::tool::ToolContext context, std::optional<GlobParams> params, GlobOutput output) const override;

private:
    std::string description_;
    boost::json::value parameters_;
    FileToolEnvironmentFactory environment_;
    RemoteToolDefinitions remote_;
};

}  // namespace corvo::agent_v3::tools
