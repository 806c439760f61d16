#pragma once
// What the factory hands the agent builder for one agent beside its name, tool box and run
// information, filled apart from the agent's creation.

#include "domain/agent_v3/workflow/default_agent_factory.hpp"

#include <memory>
#include <vector>

namespace corvo::agent_v3::workflow {

// What the creation of one agent has made so far.
struct BuildInputSources {
    const FactoryServices& services;
    const std::shared_ptr<ConfigRegistry>& configs;
    const SharedAgentBuilderConfig& config;
    const V2RunTaskConfig& run_config;
    const std::shared_ptr<const AgentEnvironment>& environment;
    const std::shared_ptr<framework::prompt::PromptProvider>& prompt;
    const std::shared_ptr<const TaskSharedHandle>& handle;
    const std::vector<std::shared_ptr<CreatedAgent>>& sub_agents;
    const std::shared_ptr<framework::llm::LLMProviders>& providers;
    AgentRole graph_kind;
    bool is_sub_agent;
    const std::shared_ptr<framework::tool::ToolBox>& box;
};

// Fills the rest of `parts`: the tool box, the run store and the agent's history store, prompts,
// run options (the agent type's own settings when it has them), sub-agents, model providers, the
// agent's registry, the concurrency limits and the tools' definitions; then the run parts.
void fill_build_input(AgentBuildInput& parts, const BuildInputSources& in);

}  // namespace corvo::agent_v3::workflow
