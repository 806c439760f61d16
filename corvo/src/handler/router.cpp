#include "handler/router.hpp"

#include "corvo/base/log.hpp"
#include "corvo/base/trace.hpp"

namespace corvo::handler {

boost::asio::awaitable<void> route(Request request, std::unique_ptr<ReplySender> sender, base::CancellationToken,
                                   std::shared_ptr<const HandlerContext>) {
    base::Span span("route");
    Response reply;
    if (request.service == "healthcheck" && request.method == "ping") {
        bj::object data;
        data["message"] = "pong";
        reply = Response::success(std::move(data));
    } else {
        reply = Response::error(1010003, "unknown service: " + request.service);
    }
    auto sent = co_await sender->send(json::encode(reply));
    if (!sent) CORVO_LOG_ERROR("[route] send response failed: {}", sent.error());
}

}  // namespace corvo::handler
