#include "infrastructure/adapter/queue/queue_adapter.hpp"

#include "corvo/base/log.hpp"
#include "corvo/base/trace.hpp"
#include "infrastructure/http/gateway_config.hpp"
#include "infrastructure/http/json_fetch.hpp"

namespace corvo::queue {

boost::asio::awaitable<std::expected<boost::json::value, http::HTTPRequestError>>
HttpTaskQueueAdapter::jump_queue_task(http::HTTPClient client, JumpQueueTaskRequest request) {
    base::Span span("jump_queue_task");
    span.record("req", json::debug_form(request));
    std::string path = http::llm_api_paths().jump_queue_task_path;
    auto reply = co_await http::fetch<boost::json::value>(std::move(client), std::move(path), "POST",
                                                          std::move(request));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    CORVO_LOG_INFO("jump_queue_task resp: {}", json::masked_text(*reply));
    co_return std::move(*reply);
}

}  // namespace corvo::queue
