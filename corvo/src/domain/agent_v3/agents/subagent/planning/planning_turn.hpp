#pragma once
// The last stage of a planning step: judge the model's answer, repair what can be repaired inside
// the step (corrective "unknown" tool results), count failed turns, record the turn and decide
// the outcome the planning router follows.

#include "domain/agent_v3/agents/subagent/planning/planning_node.hpp"
#include "domain/agent_v3/types/user_state.hpp"
#include "domain/records/agent_v3/types/core_memory_type.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace corvo::agent_v3::agents::subagent::planning {

// What one turn works with: the run, its agent and the steps it reaches the neighbours through.
struct TurnScope {
    framework::graph::SharedRunContext context;
    definition::SharedSubAgentDefinition definition;
    SharedPlanningAgent agent;
    std::shared_ptr<const PlanningSteps> steps;
    // What the history provider reads of the run (its history requests); null: made from the run.
    std::shared_ptr<const agent_v3::subagent::planning::SubAgentRunView> view;
};

// What the compaction step and the history provider read of the agent and the run this step.
std::shared_ptr<const agent_v3::subagent::planning::SubAgentRunView> planning_run_view(
    const TurnScope& scope, const framework::agent::AgentExecution& execution,
    std::shared_ptr<const V2RunTaskConfig> config);

// Judges, repairs and records the answer of one step and decides its outcome. `offered` is the
// step's tool set.
boost::asio::awaitable<std::expected<PlanningResult, AgentError>> planning_turn(
    TurnScope scope, framework::agent::AgentExecution& execution, PlanningResponse response,
    std::shared_ptr<const framework::tool::DefinitionsMap> offered, CompactionKind kind);

// The outcome of an answer that has been judged and recorded: its tool calls (agent calls apart,
// a lone "agent_finish" completed with the agent's id), else its text as the work's summary, else
// its model error.
std::expected<PlanningResult, AgentError> decide_planning_outcome(const definition::SubAgentDefinition& agent,
                                                                  const PlanningResponse& response,
                                                                  const framework::tool::DefinitionsMap& offered);

// The corrective text for a call whose name is empty or not offered; nothing for a valid call.
std::optional<std::string> invalid_tool_call_text(const definition::AgentDefinitionSettings& settings,
                                                  const framework::tool::DefinitionsMap& offered,
                                                  const framework::ToolCall& call);
// No error, no tool calls, no text and no reasoning; or a JSON repair error asking for a retry.
bool is_empty_response(const PlanningResponse& response);
// "finish", "agent_finish" and "CompactFake" pass unoffered when both switches are on.
bool accepts_finishing_tool_name(const definition::AgentDefinitionSettings& settings, std::string_view name);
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
