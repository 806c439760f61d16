#include "domain/toolcall/tools/browser_use/browser_tools.hpp"

#include "domain/ide_command/typed_commands.hpp"
#include "domain/toolcall/toolcall_context.hpp"
#include "domain/toolcall/tools/browser_use/browser_params.hpp"
#include "domain/toolcall/tools/ide_tool_error.hpp"

namespace corvo::toolcall {

namespace bj = boost::json;

namespace {

template <class Params>
std::expected<BrowserAction, std::string> read_action(std::string variant, const bj::value& params) {
    auto p = json::from_value<Params>(params);
    if (!p) return std::unexpected(p.error().message);
    return BrowserAction{std::move(variant), json::encode(*p)};
}

bj::value item_json(const ide_command::McpToolLikeResultContentItem& item) {
    auto opt = [](const std::optional<std::string>& s) -> bj::value { return s ? bj::value(*s) : bj::value(nullptr); };
    return bj::object{{"type", item.type}, {"text", opt(item.text)}, {"data", opt(item.data)}, {"mime_type", opt(item.mime_type)}};
}

constexpr std::string_view skipped_note =
    "\n<toolcall_skipped_note>\nThis browser_use execution was skipped by user because it was either deemed "
    "unnecessary or had been previously executed successfully.\nYou MUST avoid using similar commands in next "
    "steps.\n</toolcall_skipped_note>\n";

}  // namespace

std::expected<BrowserAction, std::string> browser_action_of(ToolName tool, const bj::value& params) {
    switch (tool) {
        case ToolName::browser_navigate: return read_action<BrowserNavigateParams>("navigate", params);
        case ToolName::browser_navigate_back: return read_action<BrowserGoBackParams>("go_back", params);
        case ToolName::browser_tabs: return read_action<BrowserTabsParams>("tabs", params);
        case ToolName::browser_snapshot: return read_action<BrowserSnapshotParams>("snapshot", params);
        case ToolName::browser_take_screenshot: return read_action<BrowserTakeScreenshotParams>("take_screenshot", params);
        case ToolName::browser_click: return read_action<BrowserClickParams>("click", params);
        case ToolName::browser_hover: return read_action<BrowserHoverParams>("hover", params);
        case ToolName::browser_type: return read_action<BrowserTypeParams>("type", params);
        case ToolName::browser_select_option: return read_action<BrowserSelectOptionParams>("select_option", params);
        case ToolName::browser_press_key: return read_action<BrowserPressKeyParams>("press_key", params);
        case ToolName::browser_get_attribute: return read_action<BrowserGetAttributeParams>("get_attribute", params);
        case ToolName::browser_scroll: return read_action<BrowserScrollParams>("scroll", params);
        case ToolName::browser_console_messages:
            return read_action<BrowserConsoleMessagesParams>("console_messages", params);
        case ToolName::browser_network_requests:
            return read_action<BrowserNetworkRequestsParams>("network_requests", params);
        case ToolName::browser_wait_for: return read_action<BrowserWaitForParams>("wait_for", params);
        default: return std::unexpected(std::string("not a browser tool: ") + std::string(tool_name_text(tool)));
    }
}

std::expected<bj::value, ToolcallError> convert_browser_reply(const bj::value& content, std::int32_t status,
                                                              std::string_view tool) {
    if (status != 0) return std::unexpected(ToolcallError::mcp("browser", std::string(tool), bj::serialize(content)));
    return toolcall_result_json(make_toolcall_result(ToolcallStatus::success, std::nullopt, content));
}

std::string format_browser_result(const ToolcallResult& result) {
    if (result.status == ToolcallStatus::failed) return "browser_use failed with error: " + result.error_message;
    if (result.status == ToolcallStatus::skipped) return std::string(skipped_note);
    try {
        return bj::serialize(result.data);
    } catch (const std::exception&) {
        return {};
    }
}

boost::asio::awaitable<std::expected<bj::value, ToolcallError>> BrowserTool::call(SharedToolcallContext context,
                                                                                  std::string, bj::value params) {
    const ToolName tool = definition().tool;
    const std::string name(tool_name_text(tool));
    auto action = browser_action_of(tool, params);
    if (!action) co_return std::unexpected(ToolcallError::invalid_params(std::move(action.error())));
    ide_command::BrowserUseToolParams command;
    command.tool = std::move(action->variant);
    command.args = std::move(action->args);
    auto reply = co_await ide_command::invoke_browser_use_tool_command(context->request_context(), std::move(command));
    if (!reply) co_return std::unexpected(ide_error_to_toolcall_error(name + " failed", reply.error()));
    bj::array items;
    for (const auto& item : reply->data.content) items.push_back(item_json(item));
    co_return convert_browser_reply(bj::value(std::move(items)), reply->data.status.value_or(0), name);
}

boost::asio::awaitable<std::string> BrowserTool::format_result(SharedToolcallContext, bj::value, ToolcallResult result) {
    co_return format_browser_result(result);
}

}  // namespace corvo::toolcall
