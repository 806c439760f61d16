#pragma once
// The v3 agents' LS tool: a folder's entries through the IDE (or, for product URIs, through the
// knowledge graph's file system), shown to the model as an indented tree under the workspace root.

#include "domain/agent_v3/tools/file_tool_base.hpp"
#include "domain/records/agent_v3/tools/catalogue.hpp"
#include "domain/records/agent_v3/tools/tool_results.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace corvo::agent_v3::tools {

// The mark a directory entry of the knowledge graph's file system carries in a listing.
inline constexpr std::string_view virtual_dir_marker = "_{virtual_dir}";
inline constexpr std::size_t ls_max_result_chars = 40000;

// The listed paths as a tree below `root` (whole path components; paths outside it left out),
// directories first, each group by name; with the limit notice when `reach_limit`.
std::string render_ls_result(const std::vector<std::string>& files, const std::string& root, bool reach_limit);

using LSOutput = framework::tool::ToolcallResult<LSResult>;

class LSTool final : public FileTool<LSParams, LSOutput> {
public:
    LSTool(std::string description, boost::json::value parameters, FileToolEnvironmentFactory environment,
           RemoteToolDefinitions remote = {})
        : FileTool(ls_tool_name, std::move(description), std::move(parameters), std::move(environment),
                   std::move(remote)) {}

    boost::asio::awaitable<std::expected<LSOutput, framework::tool::ToolError>> call(
        framework::tool::ToolContext context, std::optional<LSParams> params) const override;
    boost::asio::awaitable<std::expected<boost::json::value, std::string>> format_result(
        framework::tool::ToolContext context, std::optional<LSParams> params, LSOutput output) const override;
    // The record keeps the result without what was listed: data is {}.
    boost::json::value result_to_json(LSOutput output) const override;
};

}  // namespace corvo::agent_v3::tools
