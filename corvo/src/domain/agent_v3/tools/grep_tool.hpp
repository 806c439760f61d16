#pragma once
// The v3 agents' Grep tool: ripgrep over the workspace (or one folder or file inside it), in one
// of three output modes: the matching lines ("content"), the matching files, newest first
// ("files_with_matches", the default) or the matches per file ("count").

#include "domain/agent_v3/tools/file_tool_base.hpp"
#include "domain/records/agent_v3/tools/catalogue.hpp"
#include "domain/records/agent_v3/tools/tool_results.hpp"

#include <chrono>
#include <expected>
#include <string>
#include <vector>

namespace corvo::agent_v3::tools {

// ripgrep's arguments for the parameters (without the searched paths).
std::vector<std::string> ripgrep_arguments(const GrepParams& params, const std::string& mode);

// How long one search may run.
inline constexpr std::chrono::milliseconds grep_time_limit{60000};

// ripgrep's output read in `mode`, with `offset` and `head_limit` applied to its lines. A content
// that leaves matches out (past `head_limit`, or `output_cut`: ripgrep was stopped at its output
// cap) ends with a note saying so and naming the offset of the next part.
GrepResult read_ripgrep_output(std::string_view output, const std::string& mode, const GrepParams& params,
                               bool output_cut = false);

// The whole search: texts "params is missing", "workspace_folders is empty", "pattern is empty",
// "output_mode is invalid", "No workspace folder found as parent of path: ", "Ripgrep not
// initialized", "Command execution timed out".
boost::asio::awaitable<std::expected<GrepResult, std::string>> grep_search(
    std::vector<std::string> workspace_folders, std::optional<GrepParams> params, std::string ripgrep,
    std::chrono::steady_clock::duration limit);

// The ripgrep program: RG_PATH when set, else /usr/bin/rg.
std::string ripgrep_program();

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
