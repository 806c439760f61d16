#pragma once
// The MCP servers of the IDE's agent extensions that a turn may use: asked from the IDE with one
// command, narrowed by the agent's MCP configuration, capped, and clipped to a number of tools and
// a token budget.

#include "domain/records/chat/agent_context.hpp"
#include "domain/records/model/custom_model.hpp"
#include "domain/toolcall/base_tool.hpp"
#include "domain/toolcall/mcp_records.hpp"
#include "infrastructure/adapter/ide_command/ide_command_error.hpp"
#include "infrastructure/adapter/ide_command/ide_command_invoke_error.hpp"
#include "infrastructure/adapter/ide_command/tool_command_response.hpp"
#include "infrastructure/dynamic_config/dynamic_config_data.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <vector>

namespace corvo::toolcall {

inline constexpr std::string_view cmd_get_all_agent_extensions = "kesto.common.commands.tooling.getAllAgentExtensions";

// "getAllAgentExtensions": the IDE's whole reply.
boost::asio::awaitable<std::expected<ide_command::ToolCommandResponse<std::vector<AgentExtension>>, ide_command::IdeCommandError>>
get_all_agent_extensions(chat::AgentContext context, ListAgentExtensionParams params,
                         std::optional<std::uint64_t> timeout_ms = std::nullopt);

// What the MCP listing reads of the turn's chat context.
class McpTurn {
public:
    virtual ~McpTurn() = default;
    // The request the IDE commands go out for.
    virtual const chat::AgentContext& agent_context() const = 0;
    virtual std::shared_ptr<const model::CustomModel> model_info() const = 0;
    virtual bool is_model_decoupled() const = 0;
    virtual McpSelectionMode agent_mcp_selection_mode() const = 0;
    // The configuration in listed-only mode; nothing otherwise.
    virtual std::optional<AgentMcpConfig> listed_agent_mcp_config() const = 0;
    virtual AgentMcpConfig agent_mcp_config() const = 0;
    virtual boost::asio::awaitable<std::expected<dynamic_config::DynamicConfigData, ide_command::IdeCommandInvokeError>>
    dynamic_config() const = 0;
};

class McpService {
public:
    virtual ~McpService() = default;
    virtual boost::asio::awaitable<std::optional<std::vector<AgentExtension>>> list_mcp_tools(const McpTurn& turn) = 0;
    virtual boost::asio::awaitable<std::optional<std::vector<AgentExtension>>> list_mcp_servers(
        ListAgentExtensionParams request, const McpTurn& turn) = 0;
    virtual boost::asio::awaitable<std::optional<std::vector<AgentExtension>>> cap_mcp_tools(
        std::optional<std::vector<AgentExtension>> servers, const McpTurn& turn, AgentMcpConfig config) = 0;
};

class McpServiceImpl final : public McpService {
public:
    boost::asio::awaitable<std::optional<std::vector<AgentExtension>>> list_mcp_tools(const McpTurn& turn) override;
    boost::asio::awaitable<std::optional<std::vector<AgentExtension>>> list_mcp_servers(ListAgentExtensionParams request,
                                                                                        const McpTurn& turn) override;
    boost::asio::awaitable<std::optional<std::vector<AgentExtension>>> cap_mcp_tools(
        std::optional<std::vector<AgentExtension>> servers, const McpTurn& turn, AgentMcpConfig config) override;
};

// Drops the tools a relation turns off, then the servers left without tools.
void remove_disabled_tools(std::vector<AgentExtension>& servers, const AgentMcpConfig& config);
// Keeps at most `cap` tools over all servers, in order.
void apply_hard_cap(std::vector<AgentExtension>& servers, std::uint64_t cap);
// Whether the turn's model is the small one: "tarnel_m8" in its name and a context below 30000 tokens (or none).
bool is_small_model(const model::CustomModel* model);
// Clips to the number limit and token budget of the dynamic configuration; reports the clipping.
boost::asio::awaitable<std::vector<AgentExtension>> clip_mcp_tools(std::vector<AgentExtension> servers,
                                                                   const McpTurn& turn);

// The text the model gets for an MCP tool's output: a pointer to a file when it was saved.
boost::asio::awaitable<std::string> mcp_process_output(std::optional<std::uint64_t> threshold, std::string text);

}  // namespace corvo::toolcall
