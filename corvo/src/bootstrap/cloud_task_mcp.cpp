/*
 * Connects a turn's MCP hooks to the MCP service: one hook lists the servers for a chat, the other
 * caps the tools of a given server list for an agent. Each hook shares ownership of the service
 * and starts a coroutine that wraps the chat in a ChatMcpTurn. That turn lives in the coroutine
 * frame, so it stays valid until the service call ends. With a null service both hooks are left as
 * they were.
 */
#include "bootstrap/cloud_task_mcp.hpp"

#include "domain/agent_v3/tools/mcp_environment.hpp"

namespace corvo::bootstrap {

namespace {

boost::asio::awaitable<plan::McpServerList> list_servers(std::shared_ptr<toolcall::McpService> service,
                                                         chat::SharedChatContextEntity chat) {
    agent_v3::tools::ChatMcpTurn turn(std::move(chat));
    toolcall::ListAgentExtensionParams request;
    request.timeout = 3000;
    co_return co_await service->list_mcp_servers(std::move(request), turn);
}

// The arguments are taken by value so that the coroutine frame owns them after the hook that
// started it has returned.
boost::asio::awaitable<plan::McpServerList> cap_servers(std::shared_ptr<toolcall::McpService> service,
                                                        chat::SharedChatContextEntity chat,
                                                        plan::McpServerList servers, agent::Agent agent) {
    agent_v3::tools::ChatMcpTurn turn(std::move(chat));
    auto config = agent_v3::tools::agent_mcp_config_of(agent);
    co_return co_await service->cap_mcp_tools(std::move(servers), turn, std::move(config));
}

}  // namespace

void wire_cloud_task_mcp(plan::TurnContextHooks& hooks, std::shared_ptr<toolcall::McpService> service) {
    if (!service) return;
    hooks.list_mcp_servers = [service](chat::SharedChatContextEntity chat) {
        return list_servers(service, std::move(chat));
    };
    hooks.cap_mcp_tools = [service](chat::SharedChatContextEntity chat, plan::McpServerList servers, agent::Agent agent) {
        return cap_servers(service, std::move(chat), std::move(servers), std::move(agent));
    };
}

}  // namespace corvo::bootstrap
