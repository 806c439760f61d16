/*
 * Defines the values that handlers of the v3 graphs return and pass on. Each result type is a
 * struct over a `std::variant` whose alternatives are small tagged structs, either empty or
 * wrapping one payload such as a `CallTool`, a `CallAgent` or an interrupt. The alternatives sit
 * in one namespace per result, which lets names like `CallTool` and `RePlan` recur with different
 * payloads. The route functions of node_routes.cpp read the held alternative and hand its payload
 * on as the next node's input.
 */
#pragma once
// What travels between the nodes of the v3 supervisor and sub-agent graphs: a request to run a
// sub-agent, a model turn's tool calls, and the results by which a node tells the next router where
// to go. These forms are stored in checkpoints as node inputs.

#include "corvo/base/json_codec.hpp"
#include "framework/core/error.hpp"
#include "framework/core/interrupt.hpp"
#include "corvo/base/json_tagged.hpp"
#include "framework/message.hpp"

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace corvo::agent_v3 {

// Carried singly by planning, dispatch and interrupt results, and as a list by a parallel
// dispatch. Equality compares every field, so requests that differ only in `resume` are unequal.
struct CallAgent {
    bool resume = false;
    std::string agent_id;
    std::vector<framework::ToolCall> tool_calls;
    std::optional<std::string> task_id;
    std::optional<framework::core::UserAction> user_action;
    bool sub_agent_route = false;
    bool operator==(const CallAgent&) const = default;
};
CORVO_JSON_RECORD(CallAgent, (), (resume, agent_id, tool_calls, task_id, user_action, sub_agent_route))
constexpr json::RecordOptions corvo_json_options(const CallAgent*) { return {.null_for_absent = true}; }

// A default-constructed value is meaningful: routing passes an empty `CallTool` when planning
// asked for a sub-agent but the next node accepts only tool calls. Code that takes one must
// therefore cope with an empty `tool_calls`.
struct CallTool {
    // Order matters. The finish checks look at the first call only, so a "finish" in second place
    // does not end the work, while the plan exit check searches the whole list.
    std::vector<framework::ToolCall> tool_calls;
    std::string generation;
    std::string reasoning_content;
    std::optional<framework::core::LLMError> llm_error;
    // Belongs to the whole record and not to a single call. `plan_exit_route` compares it with
    // `Reject`; an unset decision compares unequal and so does not count as a rejection.
    std::optional<framework::core::UserActionDecision> user_decision;
    bool operator==(const CallTool&) const = default;
};
CORVO_JSON_RECORD(CallTool, (), (tool_calls, generation, reasoning_content, llm_error, user_decision))
constexpr json::RecordOptions corvo_json_options(const CallTool*) { return {.null_for_absent = true}; }

namespace planning_result {
struct WorkComplete { boost::json::value value; CORVO_TAG(WorkComplete) };
// The payload needs its `agent_v3::` qualifier, because inside this struct a plain `CallTool`
// names the wrapper itself.
struct CallTool { agent_v3::CallTool value; CORVO_TAG(CallTool) };
struct Interrupt { framework::core::Interrupt value; CORVO_TAG(Interrupt) };
struct CallAgent { agent_v3::CallAgent value; CORVO_TAG(CallAgent) };
struct RePlan { CORVO_TAG(RePlan) };
using Variant = std::variant<WorkComplete, CallTool, Interrupt, CallAgent, RePlan>;
}  // namespace planning_result

// The inherited constructors let a handler return an alternative directly, for example
// `planning_result::RePlan{}`, and have it convert to the result type. `variant_type` is also what
// the route helpers cast to before asking which alternative is held, so each result type has to
// declare it.
struct PlanningResult : planning_result::Variant {
    using variant_type = planning_result::Variant;
    using variant_type::variant_type;
    // The members declared here get their definitions from the matching line in
    // node_records_codec.cpp; a new result type needs a line there too, or its users will not
    // link.
    CORVO_RECORD_MEMBERS_OUT_OF_LINE(PlanningResult);
};

namespace dispatch_result {
// The parallel forms hold a list and the single forms one request, and each has its own route, so
// a list with one entry still takes the parallel route.
struct ParallelCallAgent { std::vector<agent_v3::CallAgent> value; CORVO_TAG(ParallelCallAgent) };
struct ParallelCallTool { std::vector<agent_v3::CallTool> value; CORVO_TAG(ParallelCallTool) };
struct CallAgent { agent_v3::CallAgent value; CORVO_TAG(CallAgent) };
struct CallTool { agent_v3::CallTool value; CORVO_TAG(CallTool) };
struct Finished { CORVO_TAG(Finished) };
using Variant = std::variant<ParallelCallAgent, ParallelCallTool, CallAgent, CallTool, Finished>;
}  // namespace dispatch_result

struct DispatchResult : dispatch_result::Variant {
    using variant_type = dispatch_result::Variant;
    using variant_type::variant_type;
    CORVO_RECORD_MEMBERS_OUT_OF_LINE(DispatchResult);
};

namespace agent_call_result {
// Carries a `CallTool` so that `finished_call_route` can pass it to the next node;
// `finished_route` matches the same alternative and drops the payload.
struct Finished { agent_v3::CallTool value; CORVO_TAG(Finished) };
struct RePlan { CORVO_TAG(RePlan) };
struct Interrupt { framework::core::Interrupt value; CORVO_TAG(Interrupt) };
using Variant = std::variant<Finished, RePlan, Interrupt>;
}  // namespace agent_call_result

struct AgentCallResult : agent_call_result::Variant {
    using variant_type = agent_call_result::Variant;
    using variant_type::variant_type;
    CORVO_RECORD_MEMBERS_OUT_OF_LINE(AgentCallResult);
};

namespace interrupt_result {
// `agent_route` passes this request on, while `resume_finish_route` only notes its presence and
// answers with a fixed summary.
struct CallAgent { agent_v3::CallAgent value; CORVO_TAG(CallAgent) };
struct CallTool { agent_v3::CallTool value; CORVO_TAG(CallTool) };
struct RePlan { CORVO_TAG(RePlan) };
using Variant = std::variant<CallAgent, CallTool, RePlan>;
}  // namespace interrupt_result

struct InterruptResult : interrupt_result::Variant {
    using variant_type = interrupt_result::Variant;
    using variant_type::variant_type;
    CORVO_RECORD_MEMBERS_OUT_OF_LINE(InterruptResult);
};

namespace tool_call_handler_result {
// Unlike the `RePlan` of the other results, this one has a payload: the finish and plan exit
// routes inspect its calls to decide whether the run ends instead of planning again.
struct RePlan { agent_v3::CallTool value; CORVO_TAG(RePlan) };
struct Interrupt { framework::core::Interrupt value; CORVO_TAG(Interrupt) };
using Variant = std::variant<RePlan, Interrupt>;
}  // namespace tool_call_handler_result

struct ToolCallHandlerResult : tool_call_handler_result::Variant {
    using variant_type = tool_call_handler_result::Variant;
    using variant_type::variant_type;
    CORVO_RECORD_MEMBERS_OUT_OF_LINE(ToolCallHandlerResult);
};

// The node names of the v3 graphs' handlers; runs and checkpoints refer to nodes by them.
namespace node_name {
// These are plain strings, tied to no C++ type by the compiler. Changing one breaks the link to
// checkpoints that already hold it, so renaming a handler class is no reason to edit its string
// here.
inline constexpr std::string_view supervisor_planning =
    "corvo::domain::agent_v3::agents::supervisor::planning::PlanningStateHandler";
inline constexpr std::string_view supervisor_dispatch =
    "corvo::domain::agent_v3::agents::supervisor::dispatch::DispatchHandler";
inline constexpr std::string_view supervisor_agent_call =
    "corvo::domain::agent_v3::agents::supervisor::agent::AgentCallHandler";
inline constexpr std::string_view supervisor_parallel_agent =
    "corvo::domain::agent_v3::agents::supervisor::parallel_agent::ParallelAgentCallHandler";
inline constexpr std::string_view supervisor_idle = "corvo::domain::agent_v3::agents::supervisor::idle::IdleStateHandler";
inline constexpr std::string_view supervisor_image = "corvo::domain::agent_v3::agents::supervisor::image::ImageHandler";
inline constexpr std::string_view supervisor_shutdown =
    "corvo::domain::agent_v3::agents::supervisor::shutdown::ShutdownStateHandler";
inline constexpr std::string_view supervisor_call_tool =
    "corvo::domain::agent_v3::agents::supervisor::call_tool::ToolCallHandler";
inline constexpr std::string_view supervisor_parallel_tool_call =
    "corvo::domain::agent_v3::agents::supervisor::parallel_tool_call::ParallelToolCallHandler";
// Supervisor and sub-agent names can share their last part, as both `PlanningStateHandler` entries
// do, so only the full path tells the nodes apart.
inline constexpr std::string_view subagent_planning =
    "corvo::domain::agent_v3::agents::subagent::planning::PlanningStateHandler";
inline constexpr std::string_view subagent_idle = "corvo::domain::agent_v3::agents::subagent::idle::IdleStateHandler";
inline constexpr std::string_view subagent_finishwork =
    "corvo::domain::agent_v3::agents::subagent::finishwork::FinishStateHandler";
inline constexpr std::string_view subagent_call_tool =
    "corvo::domain::agent_v3::agents::subagent::call_tool::ToolCallHandler";
}  // namespace node_name

}  // namespace corvo::agent_v3

// Pairs with the instantiations in node_records_codec.cpp, so that files including this header use
// one compiled codec.
CORVO_JSON_RECORD_EXTERN(corvo::agent_v3::CallAgent);
CORVO_JSON_RECORD_EXTERN(corvo::agent_v3::CallTool);
