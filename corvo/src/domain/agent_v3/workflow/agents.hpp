#pragma once
// The agent type configurations built here: the VOND builder (6), its document (7), project
// preparation (8), coding (9) and dev builder (10) agents. The role-based types fail their
// creation until their roles exist.

#include "domain/agent_v3/workflow/agent_builder_config.hpp"

#include <memory>

namespace corvo::agent_v3::workflow {

// The built-in description of a type built here, or the error of its record constructor.
Created<BuiltinAgentConfig> builtin_description(AgentType type);

// The configuration of a type built here over `config` (its description with the stored record).
Created<std::shared_ptr<AgentBuilderConfig>> make_builtin_config(AgentType type, BuiltinAgentConfig config);

// The VOND builder's sub-agents for the request: "vond_document" left out when a Figma design is
// mentioned, "vond_dev_builder" when a Markdown file in ".vemo/documents/" is.
std::vector<std::string> vond_builder_sub_agents(const std::vector<std::string>& declared,
                                                 const std::vector<RequestMention>& mentions);

// The record of the dev builders' companion: "Vemo Builder", id "builder".
Created<BuiltinAgentConfig> builder_companion();

}  // namespace corvo::agent_v3::workflow
