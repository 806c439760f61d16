#include "domain/agent_v3/tools/marker_tools.hpp"

namespace corvo::agent_v3::tools {

boost::asio::awaitable<std::expected<CompactFakeOutput, framework::tool::ToolError>> CompactFakeTool::call(
    framework::tool::ToolContext, std::optional<CompactFakeParams>) const {
    co_return CompactFakeOutput();
}

boost::asio::awaitable<std::expected<boost::json::value, std::string>> CompactFakeTool::format_result(
    framework::tool::ToolContext, std::optional<CompactFakeParams>, CompactFakeOutput) const {
    co_return boost::json::value(boost::json::string());
}

boost::asio::awaitable<std::expected<NotifyUserOutput, framework::tool::ToolError>> NotifyUserTool::call(
    framework::tool::ToolContext, std::optional<NotifyUserParams>) const {
    co_return NotifyUserOutput();
}

boost::asio::awaitable<std::expected<boost::json::value, std::string>> NotifyUserTool::format_result(
    framework::tool::ToolContext, std::optional<NotifyUserParams>, NotifyUserOutput) const {
    co_return boost::json::value(boost::json::string());
}

}  // namespace corvo::agent_v3::tools
