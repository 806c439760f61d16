#include "domain/agent_process_v3/roles.hpp"

#include "domain/agent_process_v3/dev/dev_roles.hpp"

namespace corvo::agent_process_v3 {

namespace wf = agent_v3::workflow;

namespace {

boost::asio::awaitable<wf::Created<wf::SharedAgentBuilderConfig>> create_dev_role(DevRoleKind kind, DevRoleDeps deps) {
    auto role = make_dev_role(kind, std::move(deps));
    if (!role) co_return std::unexpected(std::move(role.error()));
    co_return wf::SharedAgentBuilderConfig(std::move(*role));
}

}  // namespace

const std::vector<AgentType>& registered_role_types() {
    static const std::vector<AgentType> types = {AgentType::chat_v3, AgentType::code_review_summary,
                                                 AgentType::builder_v3, AgentType::builder_with_mcp_v3};
    return types;
}

std::optional<wf::ConfigBuilder> role_creator(AgentType type, std::shared_ptr<const framework::TypeRegistry> services) {
    auto kind = dev_role_kind_of(type);
    if (!kind) return std::nullopt;
    DevRoleDeps deps;
    deps.tool_source = catalogue_tool_source(services);
    deps.services = std::move(services);
    return [kind = *kind, deps = std::move(deps)](wf::CreatorInput, std::string) { return create_dev_role(kind, deps); };
}

void register_role_creators(wf::DefaultAgentFactory& factory) {
    for (AgentType type : registered_role_types())
        if (auto creator = role_creator(type, factory.services().extensions))
            factory.register_creator(type, std::move(*creator));
}

}  // namespace corvo::agent_process_v3
