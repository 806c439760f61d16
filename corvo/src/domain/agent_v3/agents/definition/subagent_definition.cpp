/*
 * Looks up the agent's definition among the globals of the run's registry; an absent registry, an
 * absent entry and a stored null pointer all give the same internal error, so a successful result
 * can be dereferenced.
 */
#include "domain/agent_v3/agents/definition/subagent_definition.hpp"

#include "framework/type_registry.hpp"

namespace corvo::agent_v3::agents::definition {

std::expected<SharedSubAgentDefinition, framework::core::AgentError> subagent_definition(
    const framework::agent::RunContext& context) {
    const auto& registry = context.registry();
    const SharedSubAgentDefinition* found = registry ? registry->try_get_global<SharedSubAgentDefinition>() : nullptr;
    if (!found || !*found)
        return std::unexpected(framework::core::AgentError::internal(
            framework::missing_global_text(framework::global_type_name<SharedSubAgentDefinition>())));
    return *found;
}

}  // namespace corvo::agent_v3::agents::definition
