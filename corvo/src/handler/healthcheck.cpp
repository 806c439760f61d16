#include "handler/inline_handlers.hpp"

#include "corvo/base/log.hpp"
#include "corvo/base/trace.hpp"
#include "handler/status.hpp"

namespace corvo::handler {

namespace {

struct PongResponse {
    std::string message;
};
CORVO_JSON_RECORD(PongResponse, (), (message))

PongResponse ping() {
    base::Span span("ping");
    CORVO_LOG_INFO("[HealthcheckHandler] ping received, responding with pong");
    return {"pong"};
}

}  // namespace

boost::asio::awaitable<void> healthcheck_router(Request& request, std::shared_ptr<BaseHandler> base) {
    base::Span span("router");
    CORVO_LOG_DEBUG("[HealthcheckHandler] handling method: {}", request.method);
    if (request.method == "ping") {
        auto pong = ping();
        (void)co_await base->send_success(pong);
        co_return;
    }
    CORVO_LOG_WARN("[HealthcheckHandler] unknown method: {}", request.method);
    auto error = new_status(1010003, "unknown method: " + request.method);
    (void)co_await base->send_error(std::move(error));
}

}  // namespace corvo::handler
