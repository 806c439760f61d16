/*
 * Runs legacy tools behind v3 tool names by turning typed params into JSON on the way in and typed
 * results back into JSON for the legacy text writer. A call goes from LegacyFrontTool::call
 * through the shared LegacyFront to its LegacyToolRun, and formatting takes the same route with
 * the params and the result. The template's methods are defined here, so the instantiations below
 * decide which parameter and result pairs can link.
 */
#include "domain/agent_v3/tools/legacy_front_tools.hpp"

#include "domain/agent_v3/tools/search_replace_tool.hpp"
#include "domain/records/agent_v3/tools/tool_params.hpp"

namespace corvo::agent_v3::tools {

using framework::tool::ToolError;

namespace {

// The typed result as the legacy tool reads it: its data as JSON.
template <class Data>
toolcall::ToolcallResult as_json_result(const framework::tool::ToolcallResult<Data>& typed) {
    // Just the data changes form, because the legacy formatter reads JSON; status, error text,
    // render, truncation, interrupt and images are carried over as they are.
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

}  // namespace

LegacyFront::LegacyFront(std::string name, LegacyToolRun legacy, RemoteToolDefinitions remote)
    : name_(std::move(name)), legacy_(std::move(legacy)), remote_(std::move(remote)) {}

std::string LegacyFront::description() const { return legacy_.definition().description; }

boost::json::value LegacyFront::parameters() const { return legacy_.definition().parameters; }

boost::asio::awaitable<std::vector<framework::tool::ToolDeclaration>> LegacyFront::front_definitions(
    framework::tool::ToolContext context) const {
    // The lookup goes by this front's own name. The context can be moved away because the fallback
    // below needs nothing but the legacy definition.
    auto remote = co_await remote_definitions(remote_, std::move(context), name_);
    if (remote) co_return std::move(*remote);
    std::vector<framework::tool::ToolDeclaration> out;
    out.push_back(framework::tool::ToolDeclaration{name_, description(), std::nullopt, framework::tool::tag::Plain{},
                                                   parameters()});
    co_return out;
}

boost::asio::awaitable<std::expected<boost::json::value, std::string>> LegacyFront::format(
    framework::tool::ToolContext context, boost::json::value params, toolcall::ToolcallResult result) const {
    auto text = co_await legacy_.format(std::move(context), std::move(params), std::move(result));
    if (!text) co_return std::unexpected(std::move(text.error()));
    co_return boost::json::value(boost::json::string(*text));
}

template <class P, class Output>
boost::asio::awaitable<std::expected<Output, ToolError>> LegacyFrontTool<P, Output>::call(
    framework::tool::ToolContext context, std::optional<P> params) const {
    // Absent params become a default P, so the legacy tool receives the encoding of P() and not
    // null.
    const P given = params.value_or(P());
    co_return co_await front_.template run<Output>(std::move(context), json::encode(given));
}

template <class P, class Output>
boost::asio::awaitable<std::expected<boost::json::value, std::string>> LegacyFrontTool<P, Output>::format_result(
    framework::tool::ToolContext context, std::optional<P> params, Output output) const {
    // The virtual hook chooses the JSON the text is written for, so a subclass may differ here
    // from what call sent.
    boost::json::value written = written_params(params);
    co_return co_await front_.format(std::move(context), std::move(written), as_json_result(output));
}

// A front over a new pair of P and Output needs its own line here; without it, call and
// format_result have no definition to link against.
template class LegacyFrontTool<toolcall::SearchCodebaseParams, SearchCodebaseOutput>;
template class LegacyFrontTool<toolcall::TodoWriteParams, TodoWriteOutput>;
template class LegacyFrontTool<toolcall::OpenPreviewParams, OpenPreviewOutput>;
template class LegacyFrontTool<toolcall::EditFileUpdateFcParams, SearchReplaceOutput>;
template class LegacyFrontTool<toolcall::DeleteFileParams, DeleteFileOutput>;
template class LegacyFrontTool<toolcall::WriteToFileParams, toolcall::ToolcallResult>;
template class LegacyFrontTool<WriteToProductFileParams, toolcall::ToolcallResult>;

// Null concerns the text alone: with absent params, call still runs the tool on the encoded
// defaults.
boost::json::value SearchCodebaseTool::written_params(const std::optional<toolcall::SearchCodebaseParams>& params) const {
    return params ? json::encode(*params) : boost::json::value(nullptr);
}

// The caller must pass the run of the matching legacy tool: description, schema and result shape
// come from it, and no type ties it to this front.
std::shared_ptr<framework::tool::Tool> create_search_codebase_tool(LegacyToolRun legacy, RemoteToolDefinitions remote) {
    return framework::tool::make_tool<SearchCodebaseTool>(std::move(legacy), std::move(remote));
}

std::shared_ptr<framework::tool::Tool> create_todo_write_tool(LegacyToolRun legacy, RemoteToolDefinitions remote) {
    return framework::tool::make_tool<TodoWriteTool>(std::move(legacy), std::move(remote));
}

std::shared_ptr<framework::tool::Tool> create_open_preview_tool(LegacyToolRun legacy, RemoteToolDefinitions remote) {
    return framework::tool::make_tool<OpenPreviewTool>(std::move(legacy), std::move(remote));
}

}  // namespace corvo::agent_v3::tools
