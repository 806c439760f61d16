#include "domain/agent_v3/tools/web_search_tool.hpp"

#include "domain/toolcall/tool_definition.hpp"
#include "infrastructure/telemetry/events/data_events.hpp"
#include "infrastructure/telemetry/events/emitter.hpp"
#include "infrastructure/util/prompt_template.hpp"

#include "corvo/base/deadline.hpp"
#include "corvo/base/log.hpp"

namespace corvo::agent_v3::tools {

namespace te = framework::core::tool_error;
using framework::tool::ToolError;

namespace {

constexpr std::string_view result_template =
    "\n<citation_format_notice>\nIMPORTANT: When using information from these search results, you MUST follow the "
    "citation format guideline defined in the 'web_citation_guideline' tag.\n</citation_format_notice>\n\n"
    "{% for reference in references -%}\n<web_search_result no=\"{{ loop.index }}\">\n"
    "<website_link>{{ reference.link }}</website_link>\n<website_title>{{ reference.title }}</website_title>\n"
    "<website_snippets>\n{% for snippet in reference.snippets -%}\n{{ snippet }}\n{% endfor -%}\n"
    "</website_snippets>\n{% if reference.content -%}\n<website_content>\n{{ reference.content }}\n"
    "</website_content>\n{% endif -%}\n</web_search_result>\n{% endfor -%}";

ToolError system_error(std::string text) { return ToolError{te::RawError{"system error: " + std::move(text)}}; }

void report_search(telemetry::DrelmEvent event, const chat::AgentContext& context,
                   std::optional<std::pair<std::int64_t, std::string>> failure) {
    telemetry::DrelmEventBasePayloadParams payload;
    if (failure) {
        payload.status = telemetry::DrelmEventStatus::Failed;
        payload.error_code = std::to_string(failure->first);
        payload.error_msg = std::move(failure->second);
    }
    telemetry::end_drelm_event(std::move(event), telemetry::drelm_context_of(context),
                               telemetry::DrelmEventName::free_text("tool_call_web_search"), payload);
}

}  // namespace

web_search::WebSearchRequest web_search_request(const WebSearchParams& params, const WebSearchCallInfo& info) {
    web_search::WebSearchRequest request;
    request.user_input = params.query;
    request.top_k = static_cast<std::uint32_t>(std::max(params.num.value_or(default_web_search_results), 0));
    request.model_name = info.model_name;
    request.lr = params.lr.value_or(std::string());
    request.session_id = info.session_id;
    request.conversation_id = info.message_id;
    return request;
}

std::expected<std::string, std::string> render_web_search_result(const web_search::SearchReferenceData& data) {
    boost::json::array references;
    for (const auto& r : data.references) {
        boost::json::array snippets;
        for (const auto& s : r.snippets) snippets.emplace_back(s);
        references.push_back(boost::json::object{
            {"link", r.link}, {"title", r.title}, {"snippets", std::move(snippets)}, {"content", r.content}});
    }
    auto rendered = util::render_prompt_template(result_template,
                                                 boost::json::value(boost::json::object{{"references", std::move(references)}}));
    if (!rendered) return std::unexpected(rendered.error().message);
    return std::move(*rendered);
}

web_search::SearchReferenceData web_search_record(web_search::SearchReferenceData data) {
    for (auto& r : data.references) {
        if (r.description.empty()) {
            if (!r.snippets.empty()) {
                for (std::size_t i = 0; i < r.snippets.size(); ++i) r.description += (i ? "\n" : "") + r.snippets[i];
            } else {
                r.description = r.content;
            }
        }
        r.snippets.clear();
        r.content.clear();
    }
    return data;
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
    WebSearchCallInfo info = info_ ? info_(context) : WebSearchCallInfo();
    web_search::WebSearchRequest request = web_search_request(*params, info);
    auto answered = co_await base::within(limit_, service_->search_by_keywords(info.context, std::move(request)));
    if (!answered) {
        const std::string text = "Web search timed out after 20 seconds";
        report_search(std::move(event), info.context, std::pair{telemetry::web_search_timeout_code, text});
        CORVO_LOG_WARN("[WebSearch] {}", text);
        co_return std::unexpected(system_error(text));
    }
    if (!*answered) {
        const web_search::SearchError& error = answered->error();
        report_search(std::move(event), info.context, std::pair{static_cast<std::int64_t>(error.code), error.message});
        CORVO_LOG_WARN("[WebSearch] Web search failed: {}", error.display());
        co_return std::unexpected(system_error("Web search failed: " + error.message));
    }
    if ((*answered)->references.empty())
        report_search(std::move(event), info.context,
                      std::pair{telemetry::web_search_no_result_code, std::string("No search results found")});
    else
        report_search(std::move(event), info.context, std::nullopt);
    WebSearchOutput out;
    out.data.references = std::move((*answered)->references);
    out.data.status = web_search::SearchReferenceStatus::Completed;
    out.data.error_code = (*answered)->code;
    out.data.error_msg = (*answered)->message;
    co_return out;
}

boost::asio::awaitable<std::expected<boost::json::value, std::string>> WebSearchTool::format_result(
    framework::tool::ToolContext, std::optional<WebSearchParams>, WebSearchOutput output) const {
    if (output.status == framework::tool::ToolcallStatus::failed) co_return boost::json::value("Search failed");
    auto rendered = render_web_search_result(output.data);
    if (!rendered) {
        CORVO_LOG_WARN("[WebSearch] render search result prompt failed: {}", rendered.error());
        co_return boost::json::value(boost::json::string());
    }
    co_return boost::json::value(boost::json::string(*rendered));
}

boost::json::value WebSearchTool::result_to_json(WebSearchOutput output) const {
    output.data = web_search_record(std::move(output.data));
    return json::encode(output);
}

std::expected<std::shared_ptr<framework::tool::Tool>, toolcall::ToolcallError> create_web_search_tool(
    std::shared_ptr<const web_search::SearchService> service, WebSearchCallInfoOf info) {
    auto d = toolcall::build_tool_definition(toolcall::ToolName::WebSearch);
    if (!d) return std::unexpected(std::move(d.error()));
    return framework::tool::make_tool<WebSearchTool>(std::move(d->description), std::move(d->parameters),
                                                     std::move(service), std::move(info));
}

}  // namespace corvo::agent_v3::tools

CORVO_JSON_RECORD_INSTANTIATE(corvo::agent_v3::tools::WebSearchParams);
