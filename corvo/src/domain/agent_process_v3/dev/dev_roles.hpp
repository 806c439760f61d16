#pragma once
// The dev roles: chat (chat_v3), code review summary, builder (builder_v3), builder with MCP
// (builder_with_mcp_v3) and code reviewer. Each is a built-in agent record with its own tool box,
// run options and prompt provider; the two review roles also override the model configuration
// they run with, answer their tools without a finish tool and render through the plan prompts.

#include "domain/agent_process_v3/common/utils/role_support.hpp"
#include "domain/agent_v3/workflow/agent_builder_config.hpp"
#include "domain/records/model/custom_model.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace corvo::agent_process_v3 {

using agent_v3::AgentType;
using agent_v3::V2RunTaskConfig;

enum class DevRoleKind { chat, code_review_summary, builder, builder_with_mcp, code_reviewer };

using DevRoleIdentity = RoleIdentity;
const DevRoleIdentity& dev_role_identity(DevRoleKind kind);
std::optional<DevRoleKind> dev_role_kind_of(AgentType type);

// What the roles read besides their record: their tool source and the services by type (the todo
// list service, the prompt stack's services).
using DevRoleDeps = RoleDeps;

class DevRole final : public agent_v3::workflow::BuiltinConfigBase {
public:
    DevRole(DevRoleKind kind, agent_v3::workflow::BuiltinAgentConfig config, DevRoleDeps deps);

    DevRoleKind kind() const { return kind_; }
    std::type_index type_id() const override { return std::type_index(typeid(DevRole)); }

    // The record's tools; the review role's without a finish tool.
    boost::asio::awaitable<std::vector<std::shared_ptr<framework::tool::Tool>>> tools(
        std::shared_ptr<const agent_v3::workflow::AgentEnvironment> env, bool builder_flag) const override;
    boost::asio::awaitable<std::optional<model::CustomModel>> model_config_override(
        model::CustomModel model) const override;
    boost::asio::awaitable<std::vector<std::string>> sub_agent_names(
        std::shared_ptr<const agent_v3::workflow::AgentEnvironment> env, V2RunTaskConfig run_config) const override;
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
    DevRoleKind kind_;
    DevRoleDeps deps_;
};

// The role of a kind over its built-in record (flags: main agent on, builder based off).
agent_v3::workflow::Created<std::shared_ptr<DevRole>> make_dev_role(DevRoleKind kind, DevRoleDeps deps);

// The review and refactor roles' model: the given one with the review settings forced.
model::CustomModel review_model_override(model::CustomModel model);

}  // namespace corvo::agent_process_v3
