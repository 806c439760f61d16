/*
 * Both calls ignore their context and parameters and return a default-constructed output, which
 * format_result then turns into an empty string for the model. The create functions look up the
 * description and parameter schema by tool name and hand both to the tool's constructor. A failed
 * lookup is passed on as the function's own error, so a tool object is made only from a definition
 * that was built.
 */
#include "domain/agent_v3/tools/marker_tools.hpp"

#include "domain/toolcall/tool_definition.hpp"
namespace corvo::agent_v3::tools {

boost::asio::awaitable<std::expected<CompactFakeOutput, framework::tool::ToolError>> CompactFakeTool::call(
    framework::tool::ToolContext, std::optional<CompactFakeParams>) const {
    co_return CompactFakeOutput();
}

boost::asio::awaitable<std::expected<boost::json::value, std::string>> CompactFakeTool::format_result(
    framework::tool::ToolContext, std::optional<CompactFakeParams>, CompactFakeOutput) const {
    // The value holds an empty JSON string; a default-constructed boost::json::value would be
    // null, which is a different kind.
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

std::expected<std::shared_ptr<framework::tool::Tool>, toolcall::ToolcallError> create_compact_fake_tool() {
    auto d = toolcall::build_tool_definition(toolcall::ToolName::CompactFake);
    if (!d) return std::unexpected(std::move(d.error()));
    return framework::tool::make_tool<CompactFakeTool>(std::move(d->description), std::move(d->parameters));
}

std::expected<std::shared_ptr<framework::tool::Tool>, toolcall::ToolcallError> create_notify_user_tool() {
    auto d = toolcall::build_tool_definition(toolcall::ToolName::NotifyUser);
    // Returning here keeps the dereferences below from touching an expected that holds an error.
    if (!d) return std::unexpected(std::move(d.error()));
    return framework::tool::make_tool<NotifyUserTool>(std::move(d->description), std::move(d->parameters));
}

}  // namespace corvo::agent_v3::tools
