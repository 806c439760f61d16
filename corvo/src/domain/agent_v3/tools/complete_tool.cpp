/*
 * Ends a run by calling the finish tool with the conclusion as its summary, and answers the model
 * with an empty object whatever that tool returned.
 */
#include "domain/agent_v3/tools/complete_tool.hpp"

#include "domain/agent_v3/types/tool_run_config.hpp"

namespace corvo::agent_v3::tools {

namespace bj = boost::json;
using framework::tool::ToolError;

boost::asio::awaitable<std::expected<toolcall::ToolcallResult, ToolError>> CompleteTool::call(
    framework::tool::ToolContext context, std::optional<CompleteParams> params) const {
    bj::object summary;
    // Missing parameters do not fail the call: the finish tool then gets an empty summary.
    summary["summary"] = params ? params->conclusion : std::string();
    co_return co_await finish_.call(std::move(context), bj::value(std::move(summary)));
}

boost::asio::awaitable<std::expected<bj::value, std::string>> CompleteTool::format_result(
    framework::tool::ToolContext, std::optional<CompleteParams>, toolcall::ToolcallResult) const {
    co_return bj::value(bj::object());
}

std::shared_ptr<framework::tool::Tool> make_complete_tool(std::string description, bj::value parameters,
                                                          LegacyToolRun finish) {
    return framework::tool::make_tool<CompleteTool>(std::move(description), std::move(parameters), std::move(finish));
}

// Looks the configuration up by type; a context without extensions and one without a
// V2ToolRunConfig both give an empty text.
std::string finish_run_argument(const framework::tool::ToolContext& context) {
    if (!context.extensions) return std::string();
    const V2ToolRunConfig* config = context.extensions->try_get_global<V2ToolRunConfig>();
    return config ? config->run_text : std::string();
}

}  // namespace corvo::agent_v3::tools
