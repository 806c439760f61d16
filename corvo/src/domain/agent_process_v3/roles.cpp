/*
 * Connects agent types to the code that creates their roles. register_role_creators walks the list
 * of types and asks role_creator for each one, which gathers the dependencies and lets
 * creator_over pick the custom, dev or vond path. The resulting closure keeps those dependencies
 * and makes a new role on each call, taking the role texts from the call's input when it has them.
 * set_legacy_contexts separately fills the service registry with the contexts that tool calls
 * need.
 */
#include "domain/agent_process_v3/roles.hpp"

#include "domain/agent_process_v3/common/custom_agent/custom_v3_agent.hpp"
#include "domain/agent_process_v3/dev/dev_roles.hpp"
#include "domain/agent_process_v3/vond/vond_roles.hpp"

#include "corvo/base/log.hpp"

// Last: its namespace would hide the records' one from headers after it.
#include "domain/agent_v3/adapter/tool/v3_tool_adapter.hpp"

namespace corvo::agent_process_v3 {

namespace wf = agent_v3::workflow;

namespace {

// Turns the result for a concrete role into one for the common configuration type, so that the
// dev, vond and custom paths return the same thing. An error passes through unchanged.
template <class Role>
wf::Created<wf::SharedAgentBuilderConfig> shared(wf::Created<std::shared_ptr<Role>> role) {
    if (!role) return std::unexpected(std::move(role.error()));
    return wf::SharedAgentBuilderConfig(std::move(*role));
}

// Texts in the input win over those in the dependencies; without them the dependencies' own texts
// stay in use.
RoleDeps deps_for(RoleDeps deps, const wf::CreatorInput& input) {
    if (input.role_texts) deps.role_texts = input.role_texts;
    return deps;
}

// A built-in role of a kind (dev or vond), made by `make` over the deps and the input's texts.
template <class Kind, class Role>
boost::asio::awaitable<wf::Created<wf::SharedAgentBuilderConfig>> create_builtin_role(
    wf::Created<std::shared_ptr<Role>> (*make)(Kind, RoleDeps), Kind kind, RoleDeps deps, wf::CreatorInput input) {
    co_return shared(make(kind, deps_for(std::move(deps), input)));
}

// Parameters are taken by value so that the coroutine owns them while it waits for the store.
boost::asio::awaitable<wf::Created<wf::SharedAgentBuilderConfig>> create_custom_v3(RoleDeps deps,
                                                                                   wf::CreatorInput input,
                                                                                   std::string agent_id) {
    // Custom agents exist only as stored records, so a missing store is a creation error, as is a
    // failed load below.
    if (!input.agents) co_return std::unexpected(agent_v3::AgentV3Error::creation("agent store not available"));
    auto stored = co_await input.agents->get_agent_by_id(input.agent_context, agent_id);
    if (!stored) co_return std::unexpected(agent_v3::AgentV3Error::creation(stored.error().display()));
    co_return shared(make_custom_v3_agent(std::move(*stored), deps_for(std::move(deps), input)));
}

// Only the branch that matches moves `deps`, so the later checks still have it intact. Each
// closure copies its captured dependencies per call, which lets one creator serve many creations.
// Built-in roles ignore the agent id, since the type alone fixes their kind.
std::optional<wf::ConfigBuilder> creator_over(AgentType type, RoleDeps deps) {
    if (type == AgentType::custom_v3)
        return [deps = std::move(deps)](wf::CreatorInput input, std::string agent_id) {
            return create_custom_v3(deps, std::move(input), std::move(agent_id));
        };
    if (auto kind = dev_role_kind_of(type))
        return [kind = *kind, deps = std::move(deps)](wf::CreatorInput input, std::string) {
            return create_builtin_role(&make_dev_role, kind, deps, std::move(input));
        };
    if (auto kind = vond_role_kind_of(type))
        return [kind = *kind, deps = std::move(deps)](wf::CreatorInput input, std::string) {
            return create_builtin_role(&make_vond_role, kind, deps, std::move(input));
        };
    return std::nullopt;
}

}  // namespace

// Built once, on first use, and then shared by reference. A type added here also needs a branch in
// creator_over that accepts it, or it gets no creator.
const std::vector<AgentType>& registered_role_types() {
    static const std::vector<AgentType> types = {
        AgentType::chat_v3,          AgentType::code_review_summary,   AgentType::builder_v3,
        AgentType::builder_with_mcp_v3, AgentType::code_reviewer,      AgentType::vond_coder,
        AgentType::search,           AgentType::vond_builder,          AgentType::vond_builder_dev,
        AgentType::vond_builder_web_development, AgentType::vond_builder_document,
        AgentType::vond_builder_project_preparation, AgentType::custom_v3,
    };
    return types;
}

std::optional<wf::ConfigBuilder> role_creator(AgentType type, const wf::FactoryServices& services) {
    RoleDeps deps;
    deps.tool_source = catalogue_tool_source(services.extensions);
    deps.services = services.extensions;
    deps.model_manager = services.model_manager;
    return creator_over(type, std::move(deps));
}

std::optional<wf::ConfigBuilder> role_creator(AgentType type, std::shared_ptr<const framework::TypeRegistry> services) {
    RoleDeps deps;
    // The tool source takes the registry before the next line moves the pointer away, so this
    // order matters.
    deps.tool_source = catalogue_tool_source(services);
    deps.services = std::move(services);
    return creator_over(type, std::move(deps));
}

void set_legacy_contexts(framework::TypeRegistry& services, agent_v3::tools::LegacyContextBuilder contexts) {
    services.set_global<agent_v3::tools::LegacyContextBuilder>(contexts);
    // The closure holds its own copy of the builder. With an empty builder, or one that returns an
    // error, the call logs a warning and gets a null context instead of an exception from here.
    services.set_global<agent_v3::adapter::ToolcallContextSource>(
        [contexts](const framework::tool::ToolContext& call) -> std::shared_ptr<toolcall::ToolcallContext> {
            auto made = contexts ? contexts(call) : std::unexpected(std::string("no legacy contexts"));
            if (!made) {
                CORVO_LOG_WARN("[toolbox] no tool-call context for the call: {}", made.error());
                return nullptr;
            }
            // Made mutable by build_toolcall_context; the call's state is written under its lock.
            return std::const_pointer_cast<toolcall::ToolcallContext>(*made);
        });
}

void register_role_creators(wf::DefaultAgentFactory& factory) {
    // A type for which role_creator returns nothing is skipped without a message.
    for (AgentType type : registered_role_types())
        if (auto creator = role_creator(type, factory.services()))
            factory.register_creator(type, std::move(*creator));
}

}  // namespace corvo::agent_process_v3
