#pragma once
// RunMcp's environment over the turn's chat context: the MCP servers the turn's agent may use,
// listed through the MCP service, and the IDE command that runs one tool of an extension.

#include "domain/agent_v3/tools/run_mcp_tool.hpp"
#include "domain/records/agent/custom_agent_records.hpp"
#include "domain/records/chat_turn/chat_context_entity.hpp"
#include "domain/toolcall/mcp_service.hpp"

#include <memory>

namespace corvo::agent_v3::tools {

// The MCP configuration of a stored agent: its server entries in order, a blacklisted server
// excluded, each with its turned-off tools. An agent that lists a whitelisted server uses only
// the servers it lists; otherwise every server but the excluded ones.
toolcall::AgentMcpConfig agent_mcp_config_of(const agent::Agent& agent);

// The MCP listing's view of a turn: its request, model and dynamic configuration, and the MCP
// configuration of the agent that runs it (all servers for an agent without a stored record).
class ChatMcpTurn final : public toolcall::McpTurn {
public:
    explicit ChatMcpTurn(chat::SharedChatContextEntity chat);

    const chat::AgentContext& agent_context() const override { return context_; }
    std::shared_ptr<const model::CustomModel> model_info() const override { return model_; }
    bool is_model_decoupled() const override { return decoupled_; }
    toolcall::McpSelectionMode agent_mcp_selection_mode() const override { return config_.mode; }
    std::optional<toolcall::AgentMcpConfig> listed_agent_mcp_config() const override;
    toolcall::AgentMcpConfig agent_mcp_config() const override { return config_; }
    boost::asio::awaitable<std::expected<dynamic_config::DynamicConfigData, ide_command::IdeCommandInvokeError>>
    dynamic_config() const override;

private:
    chat::AgentContext context_;
    std::shared_ptr<const model::CustomModel> model_;
    bool decoupled_ = false;
    toolcall::AgentMcpConfig config_;
};

// The servers of the chat's turn through `service`; nothing without a chat or a service.
boost::asio::awaitable<std::optional<std::vector<toolcall::AgentExtension>>> list_chat_mcp_tools(
    std::shared_ptr<toolcall::McpService> service, chat::SharedChatContextEntity chat);

// Each call's environment: the chat context of the call's run, the definition the model called
// it by, and the request of the run's configuration.
McpEnvironmentFactory mcp_environments(std::shared_ptr<toolcall::McpService> service);

}  // namespace corvo::agent_v3::tools
