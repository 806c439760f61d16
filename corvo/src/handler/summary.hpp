#pragma once
// The "summary" service: recent conversation summaries of a project, rate limited per project.

#include "domain/records/chat/agent_context.hpp"
#include "handler/base_handler.hpp"
#include "handler/request_records.hpp"

namespace corvo::handler {

boost::asio::awaitable<void> summary_router(Request request, std::shared_ptr<BaseHandler> base);

}  // namespace corvo::handler
