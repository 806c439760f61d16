#pragma once
// The "system_diagnosis" service: a model's analysis of the IDE's snapshot, streamed.

#include "domain/records/chat/agent_context.hpp"
#include "handler/base_handler.hpp"
#include "handler/request_records.hpp"

namespace corvo::handler {

boost::asio::awaitable<void> system_diagnosis_router(Request request, std::shared_ptr<BaseHandler> base,
                                                     std::shared_ptr<const chat::AgentContext> context);

}  // namespace corvo::handler
