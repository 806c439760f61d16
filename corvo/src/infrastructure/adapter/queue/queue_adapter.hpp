#pragma once
// The back end's task queue as the IDE reaches it: moving a queued task to the front.

#include "infrastructure/http/endpoint.hpp"
#include "infrastructure/http/http_error.hpp"

#include "corvo/base/json_codec.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <expected>
#include <string>

namespace corvo::queue {

struct JumpQueueTaskRequest {
    std::string queue_id;
};
CORVO_JSON_RECORD(JumpQueueTaskRequest, (), (queue_id))

inline constexpr http::Endpoint<JumpQueueTaskRequest, boost::json::value> jump_queue_task_endpoint{
    "jump_queue_task", "POST", &http::GatewayConfig::jump_queue_task_path, "corvo::infrastructure::adapter::queue"};

class TaskQueueAdapter {
public:
    virtual ~TaskQueueAdapter() = default;
    // The back end's reply, whatever its shape, or the HTTP client's failure unchanged.
    virtual boost::asio::awaitable<std::expected<boost::json::value, http::HTTPRequestError>> jump_queue_task(
        http::HTTPClient client, JumpQueueTaskRequest request) = 0;
};

// Posts the request to the gateway's queue-jump path through the JSON fetch.
class HttpTaskQueueAdapter final : public TaskQueueAdapter {
public:
    boost::asio::awaitable<std::expected<boost::json::value, http::HTTPRequestError>> jump_queue_task(
        http::HTTPClient client, JumpQueueTaskRequest request) override;
};

}  // namespace corvo::queue

CORVO_JSON_RECORD_EXTERN(corvo::queue::JumpQueueTaskRequest);
