#include "domain/toolcall/tools/web_search.hpp"

#include "domain/records/model/custom_model.hpp"
#include "domain/records/toolcall/tools/tool_base_records.hpp"
#include "domain/toolcall/toolcall_context.hpp"
#include "domain/toolcall/toolcall_service.hpp"
#include "domain/web_search/search_service.hpp"
#include "domain/web_search/web_search_text.hpp"
#include "infrastructure/telemetry/events/data_events.hpp"
#include "infrastructure/telemetry/events/emitter.hpp"

#include "corvo/base/deadline.hpp"
#include "corvo/base/log.hpp"

namespace corvo::toolcall {

namespace {

namespace bj = boost::json;

constexpr std::int64_t web_search_failure_code = 10000000;

}  // namespace

boost::asio::awaitable<std::expected<bj::value, ToolcallError>> WebSearchTool::call(SharedToolcallContext context,
                                                                                    std::string, bj::value params) {
    telemetry::DrelmEvent event;
    auto p = deserialize_tool_params<WebSearchParams>(params);
    if (!p) co_return std::unexpected(std::move(p.error()));
    web_search::SearchRequest request;
    request.query = p->query;
    request.num = static_cast<std::uint32_t>(std::max(p->num.value_or(5), 0));
    auto model = context->model_handle();
    request.model_name = model ? model->model_name : std::string();
    request.lr = p->lr.value_or(std::string());
    request.user_message_id = context->message_id();
    request.chat_session_id = context->session_id();
    const chat::AgentContext& agent_context = context->request_context();

    std::shared_ptr<web_search::SearchService> service = context->search_service();
    if (!service) service = std::make_shared<web_search::UnavailableSearchService>();
    auto answered = co_await base::within(limit_, service->search_by_keywords(agent_context, std::move(request)));
    if (!answered) {
        const std::string text = "Web search timed out after 20 seconds";
        web_search::report_web_search(std::move(event), agent_context, std::pair{telemetry::web_search_timeout_code, text});
        CORVO_LOG_WARN("[WebSearch] {}", text);
        co_return std::unexpected(ToolcallError::system(text));
    }
    if (!*answered) {
        const web_search::SearchError& error = answered->error();
        const std::int64_t code = error.code != 0 ? error.code : web_search_failure_code;
        web_search::report_web_search(std::move(event), agent_context, std::pair{code, error.message});
        CORVO_LOG_WARN("[WebSearch] Web search failed: {}", error.display());
        co_return std::unexpected(ToolcallError::system("Web search failed: " + error.message));
    }
    if ((*answered)->references.empty())
        web_search::report_web_search(std::move(event), agent_context,
                      std::pair{telemetry::web_search_no_result_code, std::string("No search results found")});
    else
        web_search::report_web_search(std::move(event), agent_context, std::nullopt);
    co_return toolcall_result_json(
        make_toolcall_result(ToolcallStatus::success, std::nullopt, json::encode(std::move(**answered))));
}

boost::asio::awaitable<bj::value> WebSearchTool::result_json(ToolcallResult result) {
    auto data = json::from_value<web_search::SearchReferenceData>(result.data);
    result.data = json::encode(web_search::fold_search_references(data ? std::move(*data) : web_search::SearchReferenceData()));
    co_return toolcall_result_json(result);
}

boost::asio::awaitable<std::string> WebSearchTool::format_result(SharedToolcallContext, bj::value, ToolcallResult result) {
    if (result.status == ToolcallStatus::failed) co_return std::string("Search failed");
    auto data = json::from_value<web_search::SearchReferenceData>(result.data);
    if (!data) {
        CORVO_LOG_ERROR("[WebSearch] render search result prompt error: deserialize params error: {}", data.error().message);
        co_return std::string();
    }
    auto rendered = web_search::render_search_references(*data);
    if (!rendered) {
        CORVO_LOG_ERROR("[WebSearch] render search result prompt failed: {}", rendered.error());
        co_return std::string();
    }
    co_return std::move(*rendered);
}

}  // namespace corvo::toolcall

