#pragma once
// The route predicates and branch functions that the v3 graph builders declare over the node
// results. A predicate returns nothing when it does not apply, else the next node's input.

#include "domain/agent_v3/types/node_records.hpp"
#include "framework/agent/execution.hpp"
#include "framework/graph/router.hpp"

#include <boost/json/value.hpp>

#include <optional>
#include <vector>

namespace corvo::agent_v3::routes {

using framework::agent::AgentExecution;
using framework::graph::NoValue;
using Interrupt = framework::core::Interrupt;

// A CallTool that ends the work: its first tool call is "finish" or "Complete", or "CompactFake"
// with {"is_finish": true}.
bool is_finishing_message(const CallTool& call);

// ToolCallHandlerResult. The finish route gives the finish call's arguments when they are a JSON
// object (or JSON text of one); other arguments do not match.
std::optional<Interrupt> interrupt_route(const AgentExecution&, const ToolCallHandlerResult& r);
std::optional<boost::json::value> finish_arguments_route(const AgentExecution&, const ToolCallHandlerResult& r);
std::optional<NoValue> finished_call_route(const AgentExecution&, const ToolCallHandlerResult& r);
std::optional<NoValue> plan_exit_route(const AgentExecution& execution, const ToolCallHandlerResult& r);

// DispatchResult
std::optional<std::vector<CallAgent>> parallel_agents_route(const AgentExecution&, const DispatchResult& r);
std::optional<std::vector<CallTool>> parallel_tools_route(const AgentExecution&, const DispatchResult& r);
std::optional<CallAgent> agent_route(const AgentExecution&, const DispatchResult& r);
std::optional<CallTool> tool_route(const AgentExecution&, const DispatchResult& r);

// PlanningResult
std::optional<NoValue> queued_message_route(const AgentExecution& execution, const PlanningResult& r);
std::optional<CallTool> tool_route(const AgentExecution&, const PlanningResult& r);
std::optional<boost::json::value> work_complete_route(const AgentExecution&, const PlanningResult& r);
std::optional<CallTool> agent_to_tool_route(const AgentExecution&, const PlanningResult& r);
std::optional<Interrupt> interrupt_route(const AgentExecution&, const PlanningResult& r);
std::optional<NoValue> pending_tool_call_route(const AgentExecution& execution, const PlanningResult& r);

// AgentCallResult
std::optional<NoValue> finished_route(const AgentExecution&, const AgentCallResult& r);
std::optional<CallTool> finished_call_route(const AgentExecution&, const AgentCallResult& r);
std::optional<NoValue> replan_route(const AgentExecution&, const AgentCallResult& r);
std::optional<Interrupt> interrupt_route(const AgentExecution&, const AgentCallResult& r);

// InterruptResult
std::optional<CallTool> tool_route(const AgentExecution&, const InterruptResult& r);
std::optional<CallAgent> agent_route(const AgentExecution&, const InterruptResult& r);
std::optional<NoValue> replan_route(const AgentExecution&, const InterruptResult& r);
std::optional<boost::json::value> resume_finish_route(const AgentExecution&, const InterruptResult& r);

// Branch functions.
framework::graph::BranchChoice interrupt_branch_tool_first(const InterruptResult& r);
framework::graph::BranchChoice interrupt_branch_agent_first(const InterruptResult& r);
framework::graph::BranchChoice agent_call_branch(const AgentCallResult& r);
framework::graph::BranchChoice planning_branch(const PlanningResult& r);

}  // namespace corvo::agent_v3::routes
