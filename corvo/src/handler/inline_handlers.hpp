#pragma once
// The handlers that run inside the router.

#include "domain/records/chat/agent_context.hpp"
#include "handler/base_handler.hpp"
#include "handler/request_records.hpp"

namespace corvo::handler {

using AgentContextRef = std::shared_ptr<const chat::AgentContext>;

// Reads the request only; the awaiting caller keeps it until this ends (not a temporary).
boost::asio::awaitable<void> healthcheck_router(Request& request, std::shared_ptr<BaseHandler> base);
boost::asio::awaitable<void> privacy_mode_router(Request request, std::shared_ptr<BaseHandler> base, AgentContextRef context);
boost::asio::awaitable<void> commercial_router(Request request, std::shared_ptr<BaseHandler> base, AgentContextRef context);
boost::asio::awaitable<void> multi_root_path_router(Request request, std::shared_ptr<BaseHandler> base, AgentContextRef context);
boost::asio::awaitable<void> project_router(Request request, std::shared_ptr<BaseHandler> base, AgentContextRef context);
boost::asio::awaitable<void> task_router(Request request, std::shared_ptr<BaseHandler> base, AgentContextRef context);
boost::asio::awaitable<void> team_agent_router(Request request, std::shared_ptr<BaseHandler> base, AgentContextRef context);

}  // namespace corvo::handler
