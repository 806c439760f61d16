#pragma once
// The last stage of a planning step: judge the model's answer, repair what can be repaired inside
// the step (corrective "unknown" tool results), count failed turns, record the turn and decide
// the outcome the planning router follows.

#include "domain/agent_v3/agents/subagent/planning/planning_node.hpp"
#include "domain/agent_v3/agents/subagent/planning/planning_response.hpp"
#include "domain/agent_v3/types/user_state.hpp"
#include "domain/records/agent_v3/types/core_memory_type.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace corvo::agent_v3::agents::subagent::planning {

// What one turn works with: the run, its agent and the steps it reaches the neighbours through.
struct TurnScope {
    framework::graph::SharedRunContext context;
    std::shared_ptr<const PlanningAgent> agent;
    std::shared_ptr<const PlanningSteps> steps;
};

// Judges, repairs and records the answer of one step and decides its outcome. `offered` is the
// step's tool set.
boost::asio::awaitable<std::expected<PlanningResult, AgentError>> planning_turn(
    TurnScope scope, framework::agent::AgentExecution& execution, PlanningResponse response,
    std::shared_ptr<const framework::tool::DefinitionsMap> offered, CompactionKind kind);

// The outcome of an answer that has been judged and recorded: its tool calls (agent calls apart,
// a lone "agent_finish" completed with the agent's id), else its text as the work's summary, else
// its model error.
std::expected<PlanningResult, AgentError> decide_planning_outcome(const PlanningAgent& agent,
                                                                  const PlanningResponse& response,
                                                                  const framework::tool::DefinitionsMap& offered);

// No error, no tool calls, no text and no reasoning; or a JSON repair error asking for a retry.
bool is_empty_response(const PlanningResponse& response);
// "finish", "agent_finish" and "CompactFake" pass unoffered when both switches are on.
bool accepts_finishing_tool_name(const PlanningSettings& settings, std::string_view name);
// "Enabled", "EnabledByEnv", ...
std::string_view core_memory_type_text(CoreMemoryType type);
std::optional<std::string> first_tool_call_name(const PlanningResponse& response);
// The reminder the model gets when it answered without the tool call the request required.
std::string finishing_tool_reminder(std::string_view tool_name);

// Adds one failed turn; past `max_failed_turns` the turn fails with "retry limit reached".
std::expected<PlanningResult, AgentError> count_failed_turn(UserState& state, std::uint32_t max_failed_turns);

// The corrective answer to a call whose name is empty or not offered: the call, renamed
// "unknown", and the text as its result, stored and appended to the run's messages.
boost::asio::awaitable<std::expected<void, AgentError>> run_invalid_tool_call_repair(
    TurnScope scope, framework::agent::AgentExecution& execution, std::string text, PlanningResponse response,
    framework::ToolCall call);
// The corrective answer to an answer that was no legal JSON: an "unknown" call carrying the answer.
boost::asio::awaitable<std::expected<PlanningResult, AgentError>> run_json_repair(
    TurnScope scope, framework::agent::AgentExecution& execution, PlanningResponse response);

// {"intent": "FixJsonNextRound", "content": content}
boost::json::value unknown_tool_param_value(std::string content);

}  // namespace corvo::agent_v3::agents::subagent::planning
