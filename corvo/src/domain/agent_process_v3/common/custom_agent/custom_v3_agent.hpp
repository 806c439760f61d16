#pragma once
// A user-defined agent run as a v3 agent: its tool box from the tool groups the user chose, its
// MCP servers and its context; offered to a parent under its tool name with the custom sub-agent
// definition's input schema (or the model's own spec); top level or sub-agent.

#include "domain/agent_process_v3/common/utils/role_support.hpp"

#include <memory>
#include <set>
#include <string>

namespace corvo::agent_process_v3 {

// The tool groups of a user-defined agent, by their text ("readonly", "edit", "terminal", ...).
std::set<std::string> tool_groups_of(const agent::Agent& agent);

class CustomV3Agent final : public agent_v3::workflow::BuiltinConfigBase {
public:
    // `definition` is the custom sub-agent definition's input schema, when it gives one.
    CustomV3Agent(agent_v3::workflow::BuiltinAgentConfig config, std::optional<boost::json::value> definition_params,
                  RoleDeps deps);

    std::type_index type_id() const override { return std::type_index(typeid(CustomV3Agent)); }

    // The unique name; an agent stored without one is offered as "run_agent_" + its id, so that
    // a parent can name it and two such members never share a name.
    std::string tool_name() const override;

    agent_v3::workflow::AgentRole agent_role(bool is_sub_agent) const override;
    boost::asio::awaitable<std::optional<agent_v3::workflow::AgentToolDefinition>> agent_tool_definition(
        std::shared_ptr<const agent_v3::workflow::AgentEnvironment> env) const override;
    agent_v3::workflow::RunOptions run_options(std::shared_ptr<const agent_v3::workflow::AgentEnvironment> env,
                                               bool is_sub_agent) const override;
    // The role's tool box, filled through the provider hook.
    boost::asio::awaitable<std::expected<void, std::string>> add_role_tools(
        V2RunTaskConfig run_config, std::shared_ptr<const agent_v3::workflow::AgentEnvironment> env,
        std::vector<std::shared_ptr<agent_v3::workflow::CreatedAgent>> sub_agents,
        std::shared_ptr<framework::tool::ToolBox> box) const override;
    std::shared_ptr<framework::prompt::PromptProvider> prompt_provider(
        std::shared_ptr<const agent_v3::workflow::AgentEnvironment> env,
        const agent_v3::workflow::FactoryServices& services, bool is_sub_agent) const override;

private:
    std::optional<boost::json::value> definition_params_;
    RoleDeps deps_;
};

// The role over a stored agent; fails with "Agent creation failed: " when the custom sub-agent
// definition text is missing or does not read.
agent_v3::workflow::Created<std::shared_ptr<CustomV3Agent>> make_custom_v3_agent(agent::Agent stored, RoleDeps deps);

}  // namespace corvo::agent_process_v3
