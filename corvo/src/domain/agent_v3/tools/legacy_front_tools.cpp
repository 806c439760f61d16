#include "domain/agent_v3/tools/legacy_front_tools.hpp"

#include "domain/agent_v3/model/toolcall_result_reading.hpp"

#include "corvo/base/log.hpp"

namespace corvo::agent_v3::tools {

namespace te = framework::core::tool_error;
using framework::tool::ToolError;

namespace {

ToolError raw(std::string text) { return ToolError{te::RawError{std::move(text)}}; }

// The typed result as the legacy tool reads it: its data as JSON.
template <class Data>
toolcall::ToolcallResult as_json_result(const framework::tool::ToolcallResult<Data>& typed) {
    toolcall::ToolcallResult out;
    out.status = typed.status;
    out.error_message = typed.error_message;
    out.data = json::encode(typed.data);
    out.render = typed.render;
    out.is_truncated = typed.is_truncated;
    out.interrupt = typed.interrupt;
    out.images = typed.images;
    return out;
}

template <class Output>
std::expected<Output, ToolError> read_output(const boost::json::value& value) {
    auto decoded = read_toolcall_result<decltype(Output::data)>(value);
    if (!decoded) return std::unexpected(raw(std::move(decoded.error())));
    return std::move(*decoded);
}

}  // namespace

LegacyFront::LegacyFront(std::string name, LegacyTool legacy, RemoteToolDefinitions remote)
    : name_(std::move(name)), legacy_(std::move(legacy)), remote_(std::move(remote)) {}

std::string LegacyFront::description() const { return legacy_.tool->definition().description; }

boost::json::value LegacyFront::parameters() const { return legacy_.tool->definition().parameters; }

boost::asio::awaitable<std::vector<framework::tool::ToolDeclaration>> LegacyFront::front_definitions(
    framework::tool::ToolContext context) const {
    auto remote = co_await remote_definitions(remote_, std::move(context), name_);
    if (remote) co_return std::move(*remote);
    std::vector<framework::tool::ToolDeclaration> out;
    out.push_back(framework::tool::ToolDeclaration{name_, description(), std::nullopt, framework::tool::tag::Plain{},
                                                   parameters()});
    co_return out;
}

boost::asio::awaitable<std::expected<boost::json::value, ToolError>> LegacyFront::run(
    framework::tool::ToolContext context, boost::json::value params) const {
    CORVO_LOG_DEBUG("call params: {}", json::debug_form(params));
    auto legacy_context = legacy_.context(context);
    if (!legacy_context) co_return std::unexpected(raw(std::move(legacy_context.error())));
    auto result = co_await legacy_.tool->call(*legacy_context, std::string(), std::move(params));
    if (!result) co_return std::unexpected(raw(result.error().display()));
    co_return std::move(*result);
}

boost::asio::awaitable<std::expected<boost::json::value, std::string>> LegacyFront::format(
    framework::tool::ToolContext context, boost::json::value params, toolcall::ToolcallResult result) const {
    auto legacy_context = legacy_.context(context);
    if (!legacy_context) co_return std::unexpected(std::move(legacy_context.error()));
    std::string text = co_await legacy_.tool->format_result(*legacy_context, std::move(params), std::move(result));
    co_return boost::json::value(boost::json::string(text));
}

boost::asio::awaitable<std::expected<SearchCodebaseOutput, ToolError>> SearchCodebaseTool::call(
    framework::tool::ToolContext context, std::optional<toolcall::SearchCodebaseParams> params) const {
    const toolcall::SearchCodebaseParams given = params.value_or(toolcall::SearchCodebaseParams());
    auto value = co_await front_.run(std::move(context), json::encode(given));
    if (!value) co_return std::unexpected(std::move(value.error()));
    co_return read_output<SearchCodebaseOutput>(*value);
}

boost::asio::awaitable<std::expected<boost::json::value, std::string>> SearchCodebaseTool::format_result(
    framework::tool::ToolContext context, std::optional<toolcall::SearchCodebaseParams> params,
    SearchCodebaseOutput output) const {
    boost::json::value written = params ? json::encode(*params) : boost::json::value(nullptr);
    co_return co_await front_.format(std::move(context), std::move(written), std::move(output));
}

boost::asio::awaitable<std::expected<TodoWriteOutput, ToolError>> TodoWriteTool::call(
    framework::tool::ToolContext context, std::optional<toolcall::TodoWriteParams> params) const {
    const toolcall::TodoWriteParams given = params.value_or(toolcall::TodoWriteParams());
    auto value = co_await front_.run(std::move(context), json::encode(given));
    if (!value) co_return std::unexpected(std::move(value.error()));
    co_return read_output<TodoWriteOutput>(*value);
}

boost::asio::awaitable<std::expected<boost::json::value, std::string>> TodoWriteTool::format_result(
    framework::tool::ToolContext context, std::optional<toolcall::TodoWriteParams> params,
    TodoWriteOutput output) const {
    boost::json::value written = json::encode(params.value_or(toolcall::TodoWriteParams()));
    co_return co_await front_.format(std::move(context), std::move(written), as_json_result(output));
}

boost::asio::awaitable<std::expected<OpenPreviewOutput, ToolError>> OpenPreviewTool::call(
    framework::tool::ToolContext context, std::optional<toolcall::OpenPreviewParams> params) const {
    const toolcall::OpenPreviewParams given = params.value_or(toolcall::OpenPreviewParams());
    auto value = co_await front_.run(std::move(context), json::encode(given));
    if (!value) co_return std::unexpected(std::move(value.error()));
    co_return read_output<OpenPreviewOutput>(*value);
}

boost::asio::awaitable<std::expected<boost::json::value, std::string>> OpenPreviewTool::format_result(
    framework::tool::ToolContext context, std::optional<toolcall::OpenPreviewParams> params,
    OpenPreviewOutput output) const {
    boost::json::value written = json::encode(params.value_or(toolcall::OpenPreviewParams()));
    co_return co_await front_.format(std::move(context), std::move(written), std::move(output));
}

std::shared_ptr<framework::tool::Tool> create_search_codebase_tool(LegacyTool legacy, RemoteToolDefinitions remote) {
    return framework::tool::make_tool<SearchCodebaseTool>(std::move(legacy), std::move(remote));
}

std::shared_ptr<framework::tool::Tool> create_todo_write_tool(LegacyTool legacy, RemoteToolDefinitions remote) {
    return framework::tool::make_tool<TodoWriteTool>(std::move(legacy), std::move(remote));
}

std::shared_ptr<framework::tool::Tool> create_open_preview_tool(LegacyTool legacy, RemoteToolDefinitions remote) {
    return framework::tool::make_tool<OpenPreviewTool>(std::move(legacy), std::move(remote));
}

}  // namespace corvo::agent_v3::tools
