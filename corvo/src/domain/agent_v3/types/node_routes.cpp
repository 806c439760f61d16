/*
 * Decides from a node's result where the graph goes next and what input that node gets. Predicates
 * answer with an input, or with nothing when they do not match; branch functions always answer,
 * with a target number and an input. Most look only at the held alternative, while a few also read
 * the message queue or the user state, and none changes anything. Predicates over one result can
 * overlap: a planned "finish" call with a message waiting matches both `queued_message_route` and
 * `tool_route`, so a graph cannot treat them as exclusive.
 */
#include "domain/agent_v3/types/node_routes.hpp"

#include "domain/agent_v3/types/user_state.hpp"

#include <boost/json/parse.hpp>

namespace corvo::agent_v3::routes {

namespace bj = boost::json;
using framework::graph::branch_choice;
using framework::graph::BranchChoice;
using framework::graph::GraphValue;

namespace {

// Gives null when another alternative is held. The pointer leads into `value` itself, so it is
// valid only as long as the result; the routes copy the payload out before returning.
template <class Alt, class V>
const Alt* as(const V& value) {
    return std::get_if<Alt>(&static_cast<const typename V::variant_type&>(value));
}

// Accepts only arguments that are already a JSON object with a real boolean: `{"is_finish":
// "true"}` or the same object held as JSON text does not count.
bool is_compact_finish(const framework::ToolCall& call) {
    if (call.function.name != "CompactFake" || !call.function.arguments->is_object()) return false;
    const auto* flag = call.function.arguments->get_object().if_contains("is_finish");
    return flag && flag->is_bool() && flag->get_bool();
}

// Tests only the first call: with calls "Read" then "finish", asking for "finish" gives false. The
// empty check has to come first, as `front()` on an empty vector is undefined.
bool first_named(const CallTool& call, std::initializer_list<std::string_view> names) {
    if (call.tool_calls.empty()) return false;
    for (auto name : names)
        if (call.tool_calls.front().function.name == name) return true;
    return false;
}

// The call's arguments as an object: the object itself, or a JSON text holding one.
std::optional<bj::value> arguments_object(const framework::ToolCall& call) {
    const bj::value& arguments = call.function.arguments;
    if (arguments.is_object()) return arguments;
    if (!arguments.is_string()) return std::nullopt;
    boost::system::error_code ec;
    bj::value parsed = bj::parse(arguments.get_string(), ec);
    // The error code keeps malformed text from throwing. The text `{"summary":"ok"}` yields an
    // object, `[1]` parses but is refused for not being an object, and `{` sets the error.
    if (ec || !parsed.is_object()) return std::nullopt;
    return parsed;
}

bool queue_empty(const AgentExecution& execution) { return execution.run_state.message_queue.empty(); }

}  // namespace

// The name sets differ between routes: "agent_finish" does not count here, though
// `finish_arguments_route` and `queued_message_route` both match it.
bool is_finishing_message(const CallTool& call) {
    return first_named(call, {"finish", "Complete"}) || (!call.tool_calls.empty() && is_compact_finish(call.tool_calls.front()));
}

// ---- ToolCallHandlerResult ----

std::optional<Interrupt> interrupt_route(const AgentExecution&, const ToolCallHandlerResult& r) {
    if (const auto* i = as<tool_call_handler_result::Interrupt>(r)) return i->value;
    return std::nullopt;
}

// Matches only if both the name and the arguments fit. An "agent_finish" call with
// `{"summary":"ok"}` yields that object, but with the plain text `done` it yields nothing, and
// another route has to take the result.
std::optional<bj::value> finish_arguments_route(const AgentExecution&, const ToolCallHandlerResult& r) {
    const auto* replan = as<tool_call_handler_result::RePlan>(r);
    if (!replan || !first_named(replan->value, {"agent_finish", "finish", "Complete"})) return std::nullopt;
    return arguments_object(replan->value.tool_calls.front());
}

std::optional<NoValue> finished_call_route(const AgentExecution&, const ToolCallHandlerResult& r) {
    const auto* replan = as<tool_call_handler_result::RePlan>(r);
    if (replan && is_finishing_message(replan->value)) return NoValue{};
    return std::nullopt;
}

// Ends the run in two cases: the user rejected leaving plan mode and no message is waiting, or the
// first call is a finishing one. For calls "Read" and "ExitPlanMode" with a rejection, an empty
// queue gives a match; with a message queued the loop stops, the finish check sees "Read", and
// nothing matches.
std::optional<NoValue> plan_exit_route(const AgentExecution& execution, const ToolCallHandlerResult& r) {
    const auto* replan = as<tool_call_handler_result::RePlan>(r);
    if (!replan) return std::nullopt;
    const CallTool& call = replan->value;
    for (const auto& tool_call : call.tool_calls) {
        if (tool_call.function.name != "ExitPlanMode") continue;
        if (call.user_decision == framework::core::UserActionDecision::Reject && queue_empty(execution)) return NoValue{};
        // Further "ExitPlanMode" calls need no look, since the decision and the queue are the same
        // for all calls of the record.
        break;
    }
    if (is_finishing_message(call)) return NoValue{};
    return std::nullopt;
}

// ---- DispatchResult ----

std::optional<std::vector<CallAgent>> parallel_agents_route(const AgentExecution&, const DispatchResult& r) {
    if (const auto* p = as<dispatch_result::ParallelCallAgent>(r)) return p->value;
    return std::nullopt;
}

std::optional<std::vector<CallTool>> parallel_tools_route(const AgentExecution&, const DispatchResult& r) {
    if (const auto* p = as<dispatch_result::ParallelCallTool>(r)) return p->value;
    return std::nullopt;
}

std::optional<CallAgent> agent_route(const AgentExecution&, const DispatchResult& r) {
    if (const auto* a = as<dispatch_result::CallAgent>(r)) return a->value;
    return std::nullopt;
}

std::optional<CallTool> tool_route(const AgentExecution&, const DispatchResult& r) {
    if (const auto* t = as<dispatch_result::CallTool>(r)) return t->value;
    return std::nullopt;
}

// ---- PlanningResult ----

std::optional<NoValue> queued_message_route(const AgentExecution& execution, const PlanningResult& r) {
    // Planning again needs no waiting message, whereas the two cases below match only when one is
    // queued. There the sub-agent request or the finish call is dropped, because `NoValue` carries
    // no payload.
    if (as<planning_result::RePlan>(r)) return NoValue{};
    if (as<planning_result::CallAgent>(r) && !queue_empty(execution)) return NoValue{};
    // Only the finish names listed here give way to a queued message; a first call named
    // "Complete" does not match.
    if (const auto* t = as<planning_result::CallTool>(r);
        t && !queue_empty(execution) && first_named(t->value, {"agent_finish", "finish"}))
        return NoValue{};
    return std::nullopt;
}

std::optional<CallTool> tool_route(const AgentExecution&, const PlanningResult& r) {
    if (const auto* t = as<planning_result::CallTool>(r)) return t->value;
    return std::nullopt;
}

std::optional<bj::value> work_complete_route(const AgentExecution&, const PlanningResult& r) {
    if (const auto* w = as<planning_result::WorkComplete>(r)) return w->value;
    return std::nullopt;
}

std::optional<CallTool> agent_to_tool_route(const AgentExecution&, const PlanningResult& r) {
    // Drops the agent request and hands over a call with no tools, the same input
    // `planning_branch` gives for this alternative.
    if (as<planning_result::CallAgent>(r)) return CallTool{};
    return std::nullopt;
}

std::optional<Interrupt> interrupt_route(const AgentExecution&, const PlanningResult& r) {
    if (const auto* i = as<planning_result::Interrupt>(r)) return i->value;
    return std::nullopt;
}

// Ignores the planning result and looks only at the run's state. If that state is not a
// `UserState`, `get` gives null and the route does not match.
std::optional<NoValue> pending_tool_call_route(const AgentExecution& execution, const PlanningResult&) {
    const UserState* state = execution.run_state.state.get<UserState>();
    if (state && !state->pending_tool_call.empty()) return NoValue{};
    return std::nullopt;
}

// ---- AgentCallResult ----

std::optional<NoValue> finished_route(const AgentExecution&, const AgentCallResult& r) {
    if (as<agent_call_result::Finished>(r)) return NoValue{};
    return std::nullopt;
}

std::optional<CallTool> finished_call_route(const AgentExecution&, const AgentCallResult& r) {
    if (const auto* f = as<agent_call_result::Finished>(r)) return f->value;
    return std::nullopt;
}

std::optional<NoValue> replan_route(const AgentExecution&, const AgentCallResult& r) {
    if (as<agent_call_result::RePlan>(r)) return NoValue{};
    return std::nullopt;
}

std::optional<Interrupt> interrupt_route(const AgentExecution&, const AgentCallResult& r) {
    if (const auto* i = as<agent_call_result::Interrupt>(r)) return i->value;
    return std::nullopt;
}

// ---- InterruptResult ----

std::optional<CallTool> tool_route(const AgentExecution&, const InterruptResult& r) {
    if (const auto* t = as<interrupt_result::CallTool>(r)) return t->value;
    return std::nullopt;
}

std::optional<CallAgent> agent_route(const AgentExecution&, const InterruptResult& r) {
    if (const auto* a = as<interrupt_result::CallAgent>(r)) return a->value;
    return std::nullopt;
}

std::optional<NoValue> replan_route(const AgentExecution&, const InterruptResult& r) {
    if (as<interrupt_result::RePlan>(r)) return NoValue{};
    return std::nullopt;
}

std::optional<bj::value> resume_finish_route(const AgentExecution&, const InterruptResult& r) {
    // The agent request is not carried on: its presence alone yields this fixed object, shaped
    // like the arguments of a finish call.
    if (as<interrupt_result::CallAgent>(r)) return bj::value(bj::object{{"summary", "finish by resume"}});
    return std::nullopt;
}

// ---- branch functions ----

BranchChoice interrupt_branch_tool_first(const InterruptResult& r) {
    // Targets are 0 for a tool call, 1 for planning again and 2 for the remaining case, a
    // sub-agent request, which goes on as a null value without its payload. The numbers must agree
    // with the order in which the graph lists its targets.
    if (const auto* t = as<interrupt_result::CallTool>(r)) return branch_choice(0, t->value);
    if (as<interrupt_result::RePlan>(r)) return branch_choice(1, NoValue{});
    return branch_choice(2, GraphValue(nullptr));
}

BranchChoice interrupt_branch_agent_first(const InterruptResult& r) {
    // The numbering differs from the tool-first function: agent 0, tool 1, replan 2. The two
    // cannot be exchanged without reordering the graph's targets.
    if (const auto* a = as<interrupt_result::CallAgent>(r)) return branch_choice(0, a->value);
    if (const auto* t = as<interrupt_result::CallTool>(r)) return branch_choice(1, t->value);
    return branch_choice(2, NoValue{});
}

BranchChoice agent_call_branch(const AgentCallResult& r) {
    // The numbers are not contiguous: 1 for finished, 2 for replan, 4 for an interrupt. Targets 0
    // and 3 are not chosen here, but they still hold their places in the numbering.
    if (const auto* f = as<agent_call_result::Finished>(r)) return branch_choice(1, f->value);
    if (const auto* i = as<agent_call_result::Interrupt>(r)) return branch_choice(4, i->value);
    return branch_choice(2, NoValue{});
}

BranchChoice planning_branch(const PlanningResult& r) {
    if (const auto* t = as<planning_result::CallTool>(r)) return branch_choice(0, t->value);
    // A sub-agent starts no sub-agents of its own: call_tool gets an empty CallTool (it takes no
    // CallAgent) and the run plans again, as in the conditional layout.
    if (as<planning_result::CallAgent>(r)) return branch_choice(0, CallTool{});
    if (const auto* w = as<planning_result::WorkComplete>(r)) return branch_choice(2, w->value);
    if (const auto* i = as<planning_result::Interrupt>(r)) return branch_choice(3, i->value);
    // Reached for `RePlan`, the one alternative not tested above. A new alternative without its
    // own test would also land here and plan again without any compile error.
    return branch_choice(1, NoValue{});
}

}  // namespace corvo::agent_v3::routes
