#include "domain/agent_v3/agents/subagent/planning/planning_node.hpp"

#include "domain/agent_v3/agents/subagent/planning/planning_steps.hpp"

namespace corvo::agent_v3::agents::subagent::planning {

PlanningStateHandler::PlanningStateHandler(std::shared_ptr<const PlanningAgent> agent,
                                           std::shared_ptr<const PlanningSteps> steps)
    : agent_(std::move(agent)), steps_(steps ? std::move(steps) : default_planning_steps()) {}

boost::asio::awaitable<framework::graph::Outcome<PlanningResult>> PlanningStateHandler::handle(
    framework::graph::NoValue, framework::graph::SharedRunContext, framework::agent::AgentExecution&) const {
    co_return std::unexpected(AgentError::internal("planning step not built yet"));
}

std::shared_ptr<const PlanningSteps> default_planning_steps() { return nullptr; }

}  // namespace corvo::agent_v3::agents::subagent::planning
