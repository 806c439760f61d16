#include "domain/plan/memory/long_memory_workflow.hpp"

#include "domain/adapter/model_event_stream.hpp"
#include "infrastructure/http/event_stream.hpp"
#include "infrastructure/http/http_error.hpp"

#include "corvo/base/json_text.hpp"
#include "corvo/base/log.hpp"
#include "corvo/base/random.hpp"

#include <boost/algorithm/string/predicate.hpp>

#include <functional>
#include <memory>

namespace corvo::plan::memory {

namespace asio = boost::asio;

void WorkflowAnswer::take(const adapter::LLMStreamEvent& event) {
    using namespace adapter;
    if (const auto* thought = std::get_if<ThoughtEvent>(&event)) {
        if (!thought->thought.empty()) text_ += thought->thought;
    } else if (std::holds_alternative<ErrorEvent>(event)) {
        failed_ = true;
    } else if (const auto* created = std::get_if<TaskCreatedEvent>(&event)) {
        CORVO_LOG_INFO("Task created: {}", created->agent_run_id);
    } else if (std::holds_alternative<TurnCompletionEvent>(event)) {
        CORVO_LOG_INFO("WorkflowTask turn completion");
    } else if (const auto* unknown = std::get_if<UnknownEvent>(&event)) {
        CORVO_LOG_WARN("Unknown workflow event: UnknownEvent {{ content: {} }}", json::debug_quoted(unknown->data));
    }
}

std::string optional_debug(const std::optional<std::string>& text) {
    return text ? "Some(" + json::debug_quoted(*text) + ")" : std::string("None");
}

std::string workflow_header_line(std::string_view workflow, std::string_view request_id,
                                 const std::vector<std::pair<std::string, std::string>>& headers) {
    auto header = [&headers](std::string_view name) {
        for (const auto& [key, value] : headers)
            if (boost::algorithm::iequals(key, name)) return value;
        return std::string();
    };
    return "[fetch_long_memory] get header info: workflow=" + std::string(workflow) +
           ", request_id=" + std::string(request_id) + ", logid=" + header("x-qz-logid") +
           ", server_timing=" + header("server-timing");
}

asio::awaitable<std::expected<std::string, std::string>> fetch_long_memory(StartWorkflowRequest request,
                                                                           http::HTTPClient client,
                                                                           std::optional<base::CancellationToken> token) {
    std::string workflow = request.workflow_info.workflow_name;
    std::string request_id = base::uuid_v4();
    CORVO_LOG_INFO("[fetch_long_memory] starting request: workflow={}, request_id={}, user_id={}, device_id={}",
                   workflow, request_id, request.user_id, optional_debug(request.device_id));
    http::StreamRequestOptions options;
    options.seal_body = true;
    options.on_response_headers =
        std::make_shared<std::function<void(const std::vector<std::pair<std::string, std::string>>&)>>(
            [workflow, request_id](const std::vector<std::pair<std::string, std::string>>& headers) {
                CORVO_LOG_INFO("{}", workflow_header_line(workflow, request_id, headers));
            });
    if (!token) token.emplace();
    adapter::ModelEventStream stream(http::fetch_stream_v2(client, std::string(workflow_start_path), std::move(request),
                                                           std::move(options), std::move(token)));
    WorkflowAnswer answer;
    for (;;) {
        auto item = co_await stream.next();
        if (!item) break;
        if (!*item) co_return std::unexpected(http::display_text(item->error()));
        answer.take(**item);
    }
    if (answer.failed()) co_return std::unexpected(std::string("Workflow error"));
    co_return std::move(answer.text());
}

}  // namespace corvo::plan::memory
