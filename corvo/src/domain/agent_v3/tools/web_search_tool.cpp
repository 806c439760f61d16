/*
 * Runs one web search per tool call and turns the outcome into what the model, the telemetry and
 * the stored record each get. The call builds a request from the model's arguments and the turn's
 * details, awaits the search service under a time limit, and reports a timeout, a service error,
 * an empty result or a success before it returns. Formatting then renders the references as text
 * for the model, while the JSON form goes through a folding step first. The tool's fields are set
 * at construction and only read afterwards, so what belongs to a single call stays in that call's
 * locals.
 */
#include "domain/agent_v3/tools/web_search_tool.hpp"

#include "domain/toolcall/tool_definition.hpp"
#include "infrastructure/telemetry/events/data_events.hpp"
#include "infrastructure/telemetry/events/emitter.hpp"
#include "domain/web_search/web_search_text.hpp"

#include "corvo/base/deadline.hpp"
#include "corvo/base/log.hpp"

namespace corvo::agent_v3::tools {

namespace te = framework::core::tool_error;
using framework::tool::ToolError;

namespace {

ToolError system_error(std::string text) { return ToolError{te::RawError{"system error: " + std::move(text)}}; }

}  // namespace

web_search::SearchRequest web_search_request(const WebSearchParams& params, const WebSearchCallInfo& info) {
    web_search::SearchRequest request;
    request.query = params.query;
    // The clamp comes before the cast because a negative count would wrap to a huge unsigned one:
    // -1 would become 4294967295. An absent num gives 5, -3 gives 0 and 12 stays 12.
    request.num = static_cast<std::uint32_t>(std::max(params.num.value_or(default_web_search_results), 0));
    request.model_name = info.model_name;
    request.lr = params.lr.value_or(std::string());
    request.user_message_id = info.message_id;
    request.chat_session_id = info.session_id;
    return request;
}

WebSearchTool::WebSearchTool(std::string description, boost::json::value parameters,
                             std::shared_ptr<const web_search::SearchService> service, WebSearchCallInfoOf info,
                             std::chrono::steady_clock::duration limit)
    : description_(std::move(description)),
      parameters_(std::move(parameters)),
      service_(std::move(service)),
      info_(std::move(info)),
      limit_(limit) {}

boost::asio::awaitable<std::expected<WebSearchOutput, ToolError>> WebSearchTool::call(
    framework::tool::ToolContext context, std::optional<WebSearchParams> params) const {
    if (!params)
        co_return std::unexpected(
            ToolError{te::InvalidParam{name(), boost::json::serialize(parameters_), "Params is missing"}});
    telemetry::DrelmEvent event;
    // Without a provider the search still runs, with a default context and empty model name and
    // ids.
    WebSearchCallInfo info = info_ ? info_(context) : WebSearchCallInfo();
    web_search::SearchRequest request = web_search_request(*params, info);
    // Two results are nested here: the outer one is empty when the limit ran out, and the inner
    // one holds either the service's data or its error. The outer one must be checked first, since
    // the inner one exists only if the service answered in time.
    auto answered = co_await base::within(limit_, service_->search_by_keywords(info.context, std::move(request)));
    if (!answered) {
        const std::string text = "Web search timed out after 20 seconds";
        web_search::report_web_search(std::move(event), info.context, std::pair{telemetry::web_search_timeout_code, text});
        CORVO_LOG_WARN("[WebSearch] {}", text);
        co_return std::unexpected(system_error(text));
    }
    if (!*answered) {
        const web_search::SearchError& error = answered->error();
        // Telemetry gets the service's own code, widened to the integer type of the pair. The log
        // uses the error's display form, while the model sees only its message behind the two
        // prefixes.
        web_search::report_web_search(std::move(event), info.context, std::pair{static_cast<std::int64_t>(error.code), error.message});
        CORVO_LOG_WARN("[WebSearch] Web search failed: {}", error.display());
        co_return std::unexpected(system_error("Web search failed: " + error.message));
    }
    // An empty result is reported under its own code but is still a successful call, so the output
    // below is returned with no references.
    if ((*answered)->references.empty())
        web_search::report_web_search(std::move(event), info.context,
                      std::pair{telemetry::web_search_no_result_code, std::string("No search results found")});
    else
        web_search::report_web_search(std::move(event), info.context, std::nullopt);
    WebSearchOutput out;
    out.data = std::move(**answered);
    co_return out;
}

boost::asio::awaitable<std::expected<boost::json::value, std::string>> WebSearchTool::format_result(
    framework::tool::ToolContext, std::optional<WebSearchParams>, WebSearchOutput output) const {
    if (output.status == framework::tool::ToolcallStatus::failed) co_return boost::json::value("Search failed");
    auto rendered = web_search::render_search_references(output.data);
    // A render failure is logged and becomes an empty string, not an error, so the tool call
    // itself still counts as answered.
    if (!rendered) {
        CORVO_LOG_WARN("[WebSearch] render search result prompt failed: {}", rendered.error());
        co_return boost::json::value(boost::json::string());
    }
    co_return boost::json::value(boost::json::string(*rendered));
}

boost::json::value WebSearchTool::result_to_json(WebSearchOutput output) const {
    output.data = web_search::fold_search_references(std::move(output.data));
    return json::encode(output);
}

std::expected<std::shared_ptr<framework::tool::Tool>, toolcall::ToolcallError> create_web_search_tool(
    std::shared_ptr<const web_search::SearchService> service, WebSearchCallInfoOf info) {
    auto d = toolcall::build_tool_definition(toolcall::ToolName::WebSearch);
    if (!d) return std::unexpected(std::move(d.error()));
    // No limit is passed, so the constructor's default of 20 seconds applies.
    return framework::tool::make_tool<WebSearchTool>(std::move(d->description), std::move(d->parameters),
                                                     std::move(service), std::move(info));
}

}  // namespace corvo::agent_v3::tools

CORVO_JSON_RECORD_INSTANTIATE(corvo::agent_v3::tools::WebSearchParams);
