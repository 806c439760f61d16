#pragma once
// The roles of the two vond agent processes: the vond builder master with its sub-agents (Dev,
// Web Development, Document, Project Preparation) and the vond coder master with its Search
// Agent. The sub-agents' records come from their definition texts; a text that is missing or
// does not read fails the role's creation.

#include "domain/agent_process_v3/common/utils/role_support.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::agent_process_v3 {

enum class VondRoleKind {
    builder_master,
    builder_dev,
    web_development,
    document,
    project_preparation,
    coder_master,
    search,
};

struct VondRoleIdentity {
    std::string_view id;  // also the tool name a parent calls it by
    std::string_view display_name;
    AgentType type;
    std::optional<std::string_view> definition_key;  // none: a master
};
const VondRoleIdentity& vond_role_identity(VondRoleKind kind);
std::optional<VondRoleKind> vond_role_kind_of(AgentType type);

// A request names a product document: a mention whose path holds ".vemo/documents/" and ends
// with ".md".
bool names_product_document(const std::vector<agent_v3::workflow::RequestMention>& mentions);

// The vond builder master's sub-agents: its members filtered by the model configuration's
// switches and by whether the request names a product document.
std::vector<std::string> vond_builder_member_filter(const std::vector<std::string>& members, bool dev_builder,
                                                    bool web_development, bool search, bool product_document);

class VondRole final : public agent_v3::workflow::BuiltinConfigBase {
public:
    VondRole(VondRoleKind kind, agent_v3::workflow::BuiltinAgentConfig config, RoleDeps deps,
             std::optional<agent_v3::workflow::BuiltinAgentConfig> companion = std::nullopt);

    VondRoleKind kind() const { return kind_; }
    std::type_index type_id() const override { return std::type_index(typeid(VondRole)); }
    // The Dev Agent's built-in builder_v3 record, kept beside its own.
    const std::optional<agent_v3::workflow::BuiltinAgentConfig>& companion() const { return companion_; }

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
    agent_v3::workflow::PlanningSwitches planning_switches() const override;
    std::optional<std::string> model_config_name(const model::CustomModel& parent_model) const override;

private:
    VondRoleKind kind_;
    RoleDeps deps_;
    std::optional<agent_v3::workflow::BuiltinAgentConfig> companion_;
};

agent_v3::workflow::Created<std::shared_ptr<VondRole>> make_vond_role(VondRoleKind kind, RoleDeps deps);

}  // namespace corvo::agent_process_v3
