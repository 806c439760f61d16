#pragma once
// The custom agent service: creating, editing, listing and deleting a user's agents, their
// sub-agent and MCP server links, publishing them to the enterprise team catalogue, and an agent
// by its id or unique name for the turns (DSL, built-in, else stored).

#include "domain/adapter/gateway_calls.hpp"
#include "domain/agent/agent_repository.hpp"
#include "domain/agent/custom_agent_error.hpp"
#include "domain/records/agent/custom_agent_records.hpp"
#include "domain/records/agent/custom_agent_requests.hpp"
#include "domain/records/chat/agent_context.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

namespace corvo::model {
class ModelService;
struct ModelManager;
}
namespace corvo::base {
template <class T>
class AsyncRwLock;
}

namespace corvo::agent {

// What a create or an update asks for, as the agent handler builds it from the request.
struct CreateOrUpdateAgentArgs {
    std::string user_id;
    std::string name;
    std::string prompt;
    std::string description;
    std::vector<BuiltInToolItem> built_in_tool_list;
    std::vector<MCPServer> mcp_list;
    std::optional<std::string> unique_name;
    std::optional<std::string> agent_id;
    std::optional<std::string> avatar_id;
    std::optional<std::string> parent_agent_id;
    std::optional<std::vector<std::string>> members;  // in order, no repeats
    std::optional<std::string> enterprise_agent_id;
    std::optional<std::string> enterprise_user_id;
    std::optional<std::string> enterprise_tenant_id;
    std::optional<std::int32_t> enterprise_version;
    bool can_be_sub_agent = false;
    bool is_enterprise = false;
    bool auto_install_enterprise = false;
    agent_v3::AgentType type = agent_v3::AgentType::custom;
};

// A fresh record: "custom_" and a new object id when the args name no id, created and updated
// now, the enterprise fields only when the call installs an enterprise agent.
Agent new_agent_entity(CreateOrUpdateAgentArgs args);

// A page of the virtual list of built-in agents followed by the stored ones.
struct AgentList {
    std::vector<Agent> agents;
    std::uint64_t total = 0;
};

// What a model wrote for an agent, read from its JSON object ("agentName", "systemPrompt",
// "identifier", "whenToUse").
struct CreateOrPolishAgentViaLLMDto {
    std::string agent_name;
    std::string system_prompt;
    std::optional<std::string> identifier;
    std::optional<std::string> when_to_use;
};

class AgentService {
public:
    virtual ~AgentService() = default;
    virtual boost::asio::awaitable<std::expected<Agent, CustomAgentError>> create(CreateOrUpdateAgentArgs args);
    virtual boost::asio::awaitable<std::expected<Agent, CustomAgentError>> update(CreateOrUpdateAgentArgs args);
    virtual boost::asio::awaitable<std::expected<void, CustomAgentError>> delete_agent(chat::AgentContext context,
                                                                                      std::string agent_id);
    virtual boost::asio::awaitable<std::expected<void, CustomAgentError>> enterprise_delete(chat::AgentContext context,
                                                                                           std::string agent_id);
    virtual boost::asio::awaitable<std::expected<adapter::BackendTeamAgentCreateResponse, CustomAgentError>>
    enterprise_publish(chat::AgentContext context, EnterprisePublishReq request);
    virtual boost::asio::awaitable<std::expected<AgentList, CustomAgentError>> list(chat::AgentContext context,
                                                                                   std::optional<std::uint64_t> page,
                                                                                   std::optional<std::uint64_t> limit);
    // A missing agent is an error.
    virtual boost::asio::awaitable<std::expected<Agent, CustomAgentError>> get_agent_by_id(
        chat::AgentContext context, std::string agent_id) = 0;
    virtual boost::asio::awaitable<std::expected<void, CustomAgentError>> remove_mcp_server(
        chat::AgentContext context, std::vector<std::string> mcp_server_ids);
    virtual boost::asio::awaitable<std::expected<void, CustomAgentError>> update_mcp_agent_relations(
        chat::AgentContext context, std::string mcp_server_id, std::vector<std::string> agent_ids,
        std::vector<std::string> all_agent_ids);
    virtual boost::asio::awaitable<std::expected<void, CustomAgentError>> update_agent_mcp_servers(
        chat::AgentContext context, std::string agent_id, std::vector<MCPServer> mcp_servers);
    virtual boost::asio::awaitable<std::expected<void, CustomAgentError>> add_relation(chat::AgentContext context,
                                                                                      std::string parent_agent_id,
                                                                                      std::string member_agent_id);
    virtual boost::asio::awaitable<std::expected<void, CustomAgentError>> remove_relation(chat::AgentContext context,
                                                                                         std::string parent_agent_id,
                                                                                         std::string member_agent_id);
    virtual boost::asio::awaitable<std::expected<std::vector<Agent>, CustomAgentError>> get_all_sub_agents(
        chat::AgentContext context);
    virtual boost::asio::awaitable<std::expected<CreateOrPolishAgentViaLLMDto, CustomAgentError>>
    create_or_polish_agent_via_llm(chat::AgentContext context, CreateOrPolishAgentViaLLMRequest request);
    // The id of the stored agent with this unique name; nothing when there is none.
    virtual boost::asio::awaitable<std::expected<std::optional<std::string>, CustomAgentError>> get_by_unique_name(
        std::string unique_name);
};

// The JSON text of a model's answer: the object inside its first ```json fence (up to the last "}"
// before a closing fence), else the whole answer trimmed.
std::string generated_agent_json(std::string_view answer);

// "agent not found: unique_name=" followed by the name.
std::string unique_name_not_found(std::string_view unique_name);

// Over the agent store. Without a store (tests of the turns) only the DSL and built-in agents are
// found and every other operation fails.
class AgentServiceImpl final : public AgentService {
public:
    explicit AgentServiceImpl(std::shared_ptr<AgentRepository> repository = nullptr,
                              std::shared_ptr<model::ModelService> models = nullptr,
                              std::shared_ptr<base::AsyncRwLock<model::ModelManager>> model_manager = nullptr,
                              adapter::GatewayCalls gateway = adapter::GatewayCalls());

    boost::asio::awaitable<std::expected<Agent, CustomAgentError>> create(CreateOrUpdateAgentArgs args) override;
    boost::asio::awaitable<std::expected<Agent, CustomAgentError>> update(CreateOrUpdateAgentArgs args) override;
    boost::asio::awaitable<std::expected<void, CustomAgentError>> delete_agent(chat::AgentContext context,
                                                                              std::string agent_id) override;
    boost::asio::awaitable<std::expected<void, CustomAgentError>> enterprise_delete(chat::AgentContext context,
                                                                                   std::string agent_id) override;
    boost::asio::awaitable<std::expected<adapter::BackendTeamAgentCreateResponse, CustomAgentError>>
    enterprise_publish(chat::AgentContext context, EnterprisePublishReq request) override;
    boost::asio::awaitable<std::expected<AgentList, CustomAgentError>> list(chat::AgentContext context,
                                                                           std::optional<std::uint64_t> page,
                                                                           std::optional<std::uint64_t> limit) override;
    boost::asio::awaitable<std::expected<Agent, CustomAgentError>> get_agent_by_id(chat::AgentContext context,
                                                                                  std::string agent_id) override;
    boost::asio::awaitable<std::expected<void, CustomAgentError>> remove_mcp_server(
        chat::AgentContext context, std::vector<std::string> mcp_server_ids) override;
    boost::asio::awaitable<std::expected<void, CustomAgentError>> update_mcp_agent_relations(
        chat::AgentContext context, std::string mcp_server_id, std::vector<std::string> agent_ids,
        std::vector<std::string> all_agent_ids) override;
    boost::asio::awaitable<std::expected<void, CustomAgentError>> update_agent_mcp_servers(
        chat::AgentContext context, std::string agent_id, std::vector<MCPServer> mcp_servers) override;
    boost::asio::awaitable<std::expected<void, CustomAgentError>> add_relation(chat::AgentContext context,
                                                                              std::string parent_agent_id,
                                                                              std::string member_agent_id) override;
    boost::asio::awaitable<std::expected<void, CustomAgentError>> remove_relation(chat::AgentContext context,
                                                                                 std::string parent_agent_id,
                                                                                 std::string member_agent_id) override;
    boost::asio::awaitable<std::expected<std::vector<Agent>, CustomAgentError>> get_all_sub_agents(
        chat::AgentContext context) override;
    boost::asio::awaitable<std::expected<std::optional<std::string>, CustomAgentError>> get_by_unique_name(
        std::string unique_name) override;
    // One streamed model call over the generation prompts (the model catalogue's, else the built-in
    // ones); the JSON object of the answer, from its json fence when it has one. An answer longer
    // than the setting CORVO_AGENT_GENERATION_MAX_ANSWER_BYTES (default 1 MiB) is refused.
    boost::asio::awaitable<std::expected<CreateOrPolishAgentViaLLMDto, CustomAgentError>>
    create_or_polish_agent_via_llm(chat::AgentContext context, CreateOrPolishAgentViaLLMRequest request) override;

private:
    // The validation shared by create and update: unique name, parent, members.
    boost::asio::awaitable<std::expected<void, CustomAgentError>> validate(const CreateOrUpdateAgentArgs& args);

    std::shared_ptr<AgentRepository> repository_;
    std::shared_ptr<model::ModelService> models_;
    std::shared_ptr<base::AsyncRwLock<model::ModelManager>> model_manager_;
    adapter::GatewayCalls gateway_;
};

// The store's not-found failure for `agent_id` ("[agent] infrastructure error: AgentID not found ...").
CustomAgentError agent_not_found(const std::string& agent_id);

}  // namespace corvo::agent
