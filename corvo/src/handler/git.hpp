#pragma once
// The "git" service: a commit message for a diff, streamed while the model writes it.

#include "domain/records/chat/agent_context.hpp"
#include "handler/base_handler.hpp"
#include "handler/request_records.hpp"

namespace corvo::handler {

boost::asio::awaitable<void> git_router(Request request, std::shared_ptr<BaseHandler> base,
                                        std::shared_ptr<const chat::AgentContext> context);

}  // namespace corvo::handler
