#pragma once
// `run_mcp`: calls a tool of one of the IDE's MCP servers (its agent extensions) with one IDE
// command. "AgentSpec:" items of the answer go to the display, the text content is cut to the
// model's budget, and the run mode the policy settled for the call is reported with the result.

#include "domain/records/agent_v3/tools/tool_results.hpp"
#include "domain/toolcall/base_tool.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvo::toolcall {

inline constexpr std::uint64_t default_run_mcp_result_max_char_count = 500000;

using McpToolResult = framework::tool::ToolcallResult<agent_v3::tools::RunAgentExtensionResponseData>;

// Status success; the error text or ""; the data or the default (empty content); nothing else set.
McpToolResult mcp_tool_result(std::optional<std::string> error_message,
                              std::optional<agent_v3::tools::RunAgentExtensionResponseData> data);

// Takes the text items starting with "AgentSpec:" out of `content` (the others keep their order)
// and returns the JSON each one's rest parses to, in the items' order; a rest nested deeper than
// the strict parser's bound counts as unparsable.
std::vector<boost::json::value> extract_agent_specs(std::vector<boost::json::value>& content);

// Cuts the items' texts to `budget` characters (Unicode scalar values) in all; the items after
// the cut are dropped. True when something was cut.
bool truncate_content_by_chars(std::vector<boost::json::value>& content, std::uint64_t budget);

class RunMcpTool final : public BaseTool {
public:
    using BaseTool::BaseTool;
    boost::asio::awaitable<std::expected<boost::json::value, ToolcallError>> call(SharedToolcallContext context,
                                                                                  std::string run_argument,
                                                                                  boost::json::value params) override;
    boost::asio::awaitable<std::string> format_result(SharedToolcallContext context, boost::json::value params,
                                                      ToolcallResult result) override;
};

}  // namespace corvo::toolcall
