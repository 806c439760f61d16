#pragma once
// The "toolcall" service: the status of a command a tool call runs, and one tool run for testing.

#include "domain/records/chat/agent_context.hpp"
#include "handler/base_handler.hpp"
#include "handler/request_records.hpp"

namespace corvo::handler {

boost::asio::awaitable<void> toolcall_router(Request request, std::shared_ptr<BaseHandler> base,
                                             std::shared_ptr<const chat::AgentContext> context);

}  // namespace corvo::handler
