#pragma once
// The roles of the v3 agent registered as the agent factory's creators for their types: the dev
// roles (chat_v3, code_review_summary, builder_v3, builder_with_mcp_v3, code_reviewer), the vond
// builder master and its sub-agents, the vond coder master and its Search Agent, and the custom v3
// agent (a stored agent loaded by id). A role's tools are created from the factory's services by
// type; its prompts come from the prompt provider of its process.

#include "domain/agent_v3/tools/legacy_tool_context.hpp"
#include "domain/agent_v3/workflow/default_agent_factory.hpp"

#include <memory>
#include <optional>
#include <vector>

namespace corvo::agent_process_v3 {

using agent_v3::AgentType;

// The services the v3 tools are made from, by type (the tool registry, the legacy contexts, the
// tool environments): one registry shared by the v3 agent's factory and the direct tool runs.
struct V3ToolServices {
    std::shared_ptr<framework::TypeRegistry> registry = std::make_shared<framework::TypeRegistry>();
};

// Puts the legacy tool-call contexts into the tool services: for the v3 fronts of the snake_case
// tools, and for the built-in tools in their v3 form.
void set_legacy_contexts(framework::TypeRegistry& services, agent_v3::tools::LegacyContextBuilder contexts);

// The agent types that register_role_creators registers, in order.
const std::vector<AgentType>& registered_role_types();

// Registers a creator per type of registered_role_types(); a creator fails with "Agent creation
// failed: " and the reason when the role's definition text is missing or does not parse, or a
// stored agent cannot be loaded.
void register_role_creators(agent_v3::workflow::DefaultAgentFactory& factory);

// The creator of one role type over the factory's services (nothing for a type without a role).
std::optional<agent_v3::workflow::ConfigBuilder> role_creator(AgentType type,
                                                              const agent_v3::workflow::FactoryServices& services);
// The same over the tool services alone (no model manager: no per-model lookups).
std::optional<agent_v3::workflow::ConfigBuilder> role_creator(AgentType type,
                                                              std::shared_ptr<const framework::TypeRegistry> services);

}  // namespace corvo::agent_process_v3
