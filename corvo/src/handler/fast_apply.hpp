#pragma once
// The "fast_apply" service: a model's edit applied to a file, and SEARCH/REPLACE blocks repaired.

#include "domain/records/chat/agent_context.hpp"
#include "handler/base_handler.hpp"
#include "handler/request_records.hpp"

namespace corvo::handler {

boost::asio::awaitable<void> fast_apply_router(Request request, std::shared_ptr<BaseHandler> base,
                                               std::shared_ptr<const chat::AgentContext> context);

}  // namespace corvo::handler
