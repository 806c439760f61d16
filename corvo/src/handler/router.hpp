#pragma once
// The request dispatch point: every decoded request from either transport lands here.

#include "handler/base_handler.hpp"
#include "handler/reply.hpp"
#include "handler/request_records.hpp"
#include "infrastructure/protocol/dispatcher.hpp"

#include "corvo/base/cancellation.hpp"

#include <memory>

namespace corvo::chat {
struct AgentContext;
}

namespace corvo::handler {

// Built once by start-up; both transports get the one dispatcher made from it. Without a service
// module the router uses the process-wide default one.
struct HandlerContext {
    std::shared_ptr<const ServiceModule> services;
};

// The handlers' own entries: the handlers of areas still pending, the analytics collector, the
// model adapter and the rate limiter. Start-up builds the module of the domain services on top of
// it. Built on first use.
std::shared_ptr<const ServiceModule> default_service_module();

// `disconnect` fires when the connection that carried the request closes.
boost::asio::awaitable<void> route(Request request, std::unique_ptr<ReplySender> sender,
                                   base::CancellationToken disconnect, std::shared_ptr<const HandlerContext> context);

chat::AgentContext build_agent_context(const Request& request);

// The router as the transports see it: every request they dispatch is routed with `context`.
std::shared_ptr<const protocol::RequestDispatcher> make_dispatcher(std::shared_ptr<const HandlerContext> context);

}  // namespace corvo::handler
