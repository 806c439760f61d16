#pragma once
// The "configuration" service: read and replace the calling user's configuration document.

#include "domain/records/chat/agent_context.hpp"
#include "handler/base_handler.hpp"
#include "handler/request_records.hpp"

namespace corvo::handler {

boost::asio::awaitable<void> user_configuration_router(Request request, std::shared_ptr<BaseHandler> base,
                                                       std::shared_ptr<const chat::AgentContext> context);

}  // namespace corvo::handler
