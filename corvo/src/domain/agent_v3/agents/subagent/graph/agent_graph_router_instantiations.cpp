// The routers of the v3 agent graphs over their node results: the route-list routers and the
// branch routers.
#include "domain/agent_v3/agents/subagent/graph/agent_graph_instantiations.hpp"

namespace corvo::framework::graph {

// Keep this list in step with the extern declarations in the header: a result type declared there
// but not instantiated here leaves the graph builders with unresolved symbols.
template class RouteBuilder<agent_v3::PlanningResult>;
template class RouteBuilder<agent_v3::DispatchResult>;
template class RouteBuilder<agent_v3::AgentCallResult>;
template class RouteBuilder<agent_v3::InterruptResult>;
template class RouteBuilder<agent_v3::ToolCallHandlerResult>;

// Function templates are instantiated by full signature, so a changed parameter type must be
// changed here and in the header alike. DispatchResult and ToolCallHandlerResult have no branch
// form here; they have the route-list form above.
template std::expected<void, GraphError> add_branch_router<agent_v3::PlanningResult>(
    StateGraph&, std::string_view, const NodeHandle&, const std::vector<NodeHandle>&,
    std::function<BranchChoice(const agent_v3::PlanningResult&)>);
template std::expected<void, GraphError> add_branch_router<agent_v3::AgentCallResult>(
    StateGraph&, std::string_view, const NodeHandle&, const std::vector<NodeHandle>&,
    std::function<BranchChoice(const agent_v3::AgentCallResult&)>);
template std::expected<void, GraphError> add_branch_router<agent_v3::InterruptResult>(
    StateGraph&, std::string_view, const NodeHandle&, const std::vector<NodeHandle>&,
    std::function<BranchChoice(const agent_v3::InterruptResult&)>);

}  // namespace corvo::framework::graph
