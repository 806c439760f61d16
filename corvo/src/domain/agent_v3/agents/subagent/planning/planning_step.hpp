#pragma once
// The parts of one planning step that decide something on their own: turn counting, the root-agent
// default, the prefill switch, the fabricated finish call and the cleanup of the answer text.

#include "domain/agent_v3/agents/subagent/planning/planning_node.hpp"
#include "domain/agent_v3/types/user_state.hpp"
#include "domain/records/agent_v3/types/agent_type.hpp"
#include "domain/records/model/custom_model.hpp"
#include "framework/agent/execution.hpp"
#include "framework/llm/llm.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace corvo::agent_v3::agents::subagent::planning {

struct TurnCount {
    std::uint32_t turn = 0;
    bool limit_reached = false;  // turn >= max_turns
};

// Counts the step: the user state's turns always; the run's turns unless this is the first turn,
// whose number is the run's count as it stands.
TurnCount count_turn(framework::agent::RunState& run_state, UserState& state, std::uint32_t max_turns);
// Takes a compaction step's count back.
void uncount_compaction_turn(framework::agent::RunState& run_state, UserState& state);

// The agent types that run as root agents when the agent-run store cannot say.
bool is_root_agent_type(AgentType type);

// Both gates allow it, then VEMO_FORCE_ENABLE_NFC_PREFILL_AGENT_NAME "true" / "false", else the
// step model's setting (on unless set to false).
bool prefill_enabled(const PlanningAgent& agent, const model::CustomModel& step_model);

// The answer text without its <invoked_by>...</invoked_by> elements.
std::string remove_invoked_by(std::string text);

// The "finish" call of an agent told to finish: {"summary": "", "_summary": last summary or null}.
framework::ToolCall finish_now_call(const UserState& state);
// A model stream that delivers one tool call, then the end.
std::unique_ptr<framework::llm::ReplyStream> single_call_stream(framework::ToolCall call);

}  // namespace corvo::agent_v3::agents::subagent::planning
