// The sub-agent's planning node for an agent without a planning configuration.
#include "domain/agent_v3/agents/subagent/graph/agent_graph.hpp"

#include "domain/agent_v3/agents/subagent/planning/planning_node.hpp"

namespace corvo::agent_v3::agents::subagent {

std::unique_ptr<PlanningNode> default_planning_node() {
    // The node reads its agent's planning parts from the run's registry; nullptr: the default steps.
    return std::make_unique<planning::PlanningStateHandler>(nullptr);
}

}  // namespace corvo::agent_v3::agents::subagent
