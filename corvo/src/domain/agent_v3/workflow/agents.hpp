#pragma once
// The agent type configurations built here: the VOND builder (6), its document (7), project
// preparation (8), coding (9) and dev builder (10) agents. The role-based types fail their
// creation until their roles exist.

#include "domain/agent_v3/workflow/agent_builder_config.hpp"
#include "framework/type_registry.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::agent_v3::workflow {

// The built-in description of a type built here, or the error of its record constructor.
Created<BuiltinAgentConfig> builtin_description(AgentType type, const RoleTextLookup& role_texts = agent::builtin_role_texts());

// The configuration of a type built here over `config` (its description with the stored record).
// Its write tools are made by the v3 tool catalogue over `tool_services` when its tool box is
// built; a write tool the services cannot make is left out of the box (logged).
Created<std::shared_ptr<AgentBuilderConfig>> make_builtin_config(
    AgentType type, BuiltinAgentConfig config, std::shared_ptr<const framework::TypeRegistry> tool_services = nullptr);

// The creator of a registered type, as builtin_config_registry() has it, with the configurations
// built here making their write tools over `tool_services`.
ConfigBuilder builtin_config_builder(AgentType type, std::shared_ptr<const framework::TypeRegistry> tool_services);

// The VOND builder's sub-agents for the request: "vond_document" left out when a Figma design is
// mentioned, "vond_dev_builder" when a Markdown file in ".vemo/documents/" is.
std::vector<std::string> vond_builder_sub_agents(const std::vector<std::string>& declared,
                                                 const std::vector<RequestMention>& mentions);

// The record of the dev builders' companion: "Vemo Builder", id "builder".
Created<BuiltinAgentConfig> builder_companion();

// The name a parent declares a built-in agent by, for each registered type that has one; and the
// type of a declared name (nothing: a custom agent).
std::optional<std::string> builtin_agent_name(AgentType type);
std::optional<AgentType> builtin_type_of_name(std::string_view name);

}  // namespace corvo::agent_v3::workflow
