#pragma once
// The "agent" service: the user's custom agents (create, update, delete, list), their MCP servers
// and sub-agents, the team catalogue (publish, list, details) and the model-written agent. One
// method table; each method decodes its record, calls one operation and answers its reply.

#include "domain/records/chat/agent_context.hpp"
#include "handler/service_handler.hpp"

#include <optional>
#include <string>

namespace corvo::handler {

// The caller's tenant: the user's `tenant_id` when it is not empty, else a non-empty text under
// "tenant_id" in the common parameters, else none.
std::optional<std::string> resolve_tenant_id(const chat::AgentContext& context);

class AgentHandlerImpl final : public AgentHandler {
public:
    boost::asio::awaitable<void> handle(Request request, std::shared_ptr<BaseHandler> base,
                                        std::shared_ptr<const chat::AgentContext> context,
                                        base::CancellationToken disconnect) override;
};

}  // namespace corvo::handler
