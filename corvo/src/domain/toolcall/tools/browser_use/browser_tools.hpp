#pragma once
// The browser tools: each checks the model's arguments, sends them as one action of the IDE's
// browser command, and hands the IDE's content items back unchanged.

#include "domain/toolcall/base_tool.hpp"

#include <boost/json/value.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace corvo::toolcall {

// The arguments of a browser tool as the action's record writes them (every field, absent ones as
// null), or the reader's message; the action's name ("go_back" for browser_navigate_back).
struct BrowserAction {
    std::string variant;
    boost::json::value args;
};
std::expected<BrowserAction, std::string> browser_action_of(ToolName tool, const boost::json::value& params);

// The IDE's reply of a browser command as a tool result: success with the items, or MCPError.
std::expected<boost::json::value, ToolcallError> convert_browser_reply(const boost::json::value& reply_content,
                                                                       std::int32_t status, std::string_view tool);
std::string format_browser_result(const ToolcallResult& result);

class BrowserTool final : public BaseTool {
public:
    using BaseTool::BaseTool;
    boost::asio::awaitable<std::expected<boost::json::value, ToolcallError>> call(SharedToolcallContext context,
                                                                                  std::string run_argument,
                                                                                  boost::json::value params) override;
    boost::asio::awaitable<std::string> format_result(SharedToolcallContext context, boost::json::value params,
                                                      ToolcallResult result) override;
};

}  // namespace corvo::toolcall
