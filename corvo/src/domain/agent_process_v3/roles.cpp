#include "domain/agent_process_v3/roles.hpp"

namespace corvo::agent_process_v3 {

const std::vector<AgentType>& registered_role_types() {
    static const std::vector<AgentType> types = {AgentType::chat_v3, AgentType::code_review_summary,
                                                 AgentType::builder_v3, AgentType::builder_with_mcp_v3};
    return types;
}

std::optional<agent_v3::workflow::ConfigBuilder> role_creator(AgentType, std::shared_ptr<const framework::TypeRegistry>) {
    return std::nullopt;
}

void register_role_creators(agent_v3::workflow::DefaultAgentFactory& factory) {
    for (AgentType type : registered_role_types())
        if (auto creator = role_creator(type, factory.services().extensions))
            factory.register_creator(type, std::move(*creator));
}

}  // namespace corvo::agent_process_v3
