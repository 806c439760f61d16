// The node forms of the v3 agent graphs' handler types.
#include "domain/agent_v3/agents/subagent/graph/agent_graph_instantiations.hpp"

namespace corvo::framework::graph {

// These match the header's extern template declarations one for one. An extern entry without its
// definition here can fail at link time; a definition without its extern entry lets each including
// source that uses the type instantiate it again.
template class HandlerNode<NoValue, NoValue>;
template class HandlerNode<GraphValue, NoValue>;
template class HandlerNode<GraphValue, GraphValue>;
template class HandlerNode<NoValue, agent_v3::PlanningResult>;
template class HandlerNode<NoValue, agent_v3::DispatchResult>;
template class HandlerNode<agent_v3::CallAgent, agent_v3::AgentCallResult>;
template class HandlerNode<agent_v3::CallTool, agent_v3::ToolCallHandlerResult>;
template class HandlerNode<core::Interrupt, agent_v3::InterruptResult>;
template class HandlerNode<std::vector<agent_v3::CallAgent>, NoValue>;
template class HandlerNode<std::vector<agent_v3::CallTool>, NoValue>;

}  // namespace corvo::framework::graph
