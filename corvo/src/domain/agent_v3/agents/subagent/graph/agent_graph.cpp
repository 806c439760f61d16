/*
 * Picks the graph for an agent kind: a kind with a sub-agent layout gets the sub-agent graph, any
 * other goes to the supervisor builder, where the given planning node is not used. A new sub-agent
 * kind needs its own case in the layout switch, or it falls through to the supervisor side.
 */
#include "domain/agent_v3/agents/subagent/graph/agent_graph.hpp"

#include "domain/agent_v3/agents/supervisor/graph/supervisor_graph.hpp"

namespace corvo::agent_v3::agents::subagent {

std::optional<SubAgentLayout> subagent_layout(AgentRole kind) {
    switch (kind) {
        case AgentRole::ui_builder_sub: return SubAgentLayout::conditional;
        case AgentRole::dev_sub:
        case AgentRole::vond_builder_sub: return SubAgentLayout::keyed;
        default: return std::nullopt;
    }
}

GraphBuild build_agent_graph(AgentRole kind, std::shared_ptr<framework::agent::checkpoint::CheckpointStore> checkpoints,
                             std::unique_ptr<PlanningNode> planning) {
    if (auto layout = subagent_layout(kind)) return build_subagent_graph(*layout, std::move(planning), std::move(checkpoints));
    return supervisor::build_supervisor_graph(kind, std::move(checkpoints));
}

}  // namespace corvo::agent_v3::agents::subagent
