#include "infrastructure/adapter/queue/queue_adapter.hpp"

#include "corvo/base/log.hpp"

namespace corvo::queue {

boost::asio::awaitable<std::expected<boost::json::value, http::HTTPRequestError>>
HttpTaskQueueAdapter::jump_queue_task(http::HTTPClient client, JumpQueueTaskRequest request) {
    auto reply = co_await jump_queue_task_endpoint(std::move(client), std::move(request));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    CORVO_LOG_INFO("jump_queue_task resp: {}", json::masked_text(*reply));
    co_return std::move(*reply);
}

}  // namespace corvo::queue
