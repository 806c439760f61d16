#pragma once
// The framework's graph templates over the node types of the v3 agent graphs: the node form of
// each handler type and the routers over the node results. They are compiled once, in
// agent_graph_node_instantiations.cpp and agent_graph_router_instantiations.cpp, rather than in
// each graph builder.

#include "domain/agent_v3/types/node_records.hpp"
#include "framework/graph/node_handler.hpp"
#include "framework/graph/route_builder.hpp"
#include "framework/graph/router.hpp"

#include <functional>
#include <string_view>
#include <vector>

namespace corvo::framework::graph {

extern template class HandlerNode<NoValue, NoValue>;
extern template class HandlerNode<GraphValue, NoValue>;
extern template class HandlerNode<GraphValue, GraphValue>;
extern template class HandlerNode<NoValue, agent_v3::PlanningResult>;
extern template class HandlerNode<NoValue, agent_v3::DispatchResult>;
extern template class HandlerNode<agent_v3::CallAgent, agent_v3::AgentCallResult>;
extern template class HandlerNode<agent_v3::CallTool, agent_v3::ToolCallHandlerResult>;
extern template class HandlerNode<core::Interrupt, agent_v3::InterruptResult>;
extern template class HandlerNode<std::vector<agent_v3::CallAgent>, NoValue>;
extern template class HandlerNode<std::vector<agent_v3::CallTool>, NoValue>;

extern template class RouteBuilder<agent_v3::PlanningResult>;
extern template class RouteBuilder<agent_v3::DispatchResult>;
extern template class RouteBuilder<agent_v3::AgentCallResult>;
extern template class RouteBuilder<agent_v3::InterruptResult>;
extern template class RouteBuilder<agent_v3::ToolCallHandlerResult>;

extern template std::expected<void, GraphError> add_branch_router<agent_v3::PlanningResult>(
    StateGraph&, std::string_view, const NodeHandle&, const std::vector<NodeHandle>&,
    std::function<BranchChoice(const agent_v3::PlanningResult&)>);
extern template std::expected<void, GraphError> add_branch_router<agent_v3::AgentCallResult>(
    StateGraph&, std::string_view, const NodeHandle&, const std::vector<NodeHandle>&,
    std::function<BranchChoice(const agent_v3::AgentCallResult&)>);
extern template std::expected<void, GraphError> add_branch_router<agent_v3::InterruptResult>(
    StateGraph&, std::string_view, const NodeHandle&, const std::vector<NodeHandle>&,
    std::function<BranchChoice(const agent_v3::InterruptResult&)>);

}  // namespace corvo::framework::graph
