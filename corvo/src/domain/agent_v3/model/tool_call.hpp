#pragma once
// What leaves the tool-call path about one record: the update event the IDE receives and the
// analytics report of a call that starts running, completes or fails; and the confirm and skip
// decisions of the user.

#include "domain/agent_v3/types/tool_call_model.hpp"
#include "framework/core/toolcall_update_event.hpp"
#include "infrastructure/telemetry/quenby_events.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace corvo::agent_v3 {

using framework::core::ToolcallUpdateEvent;

// The user's confirmation: PendingConfirmation -> Confirmed; Running -> Confirmed with a warning.
Transition confirm_tool_call_state(ToolCallModel& record);
// The user's skip: PendingConfirmation or Skipped -> Skipped.
Transition skip_tool_call_state(ToolCallModel& record);
// The state as the update event carries it.
ToolCallState tool_call_state_view(const ToolCallState& state);

// The event built from the record alone: its reasoning text taken out of `meta`, need_confirm for
// MCP tools; the agent fields are the sender's.
ToolcallUpdateEvent tool_call_to_model(const ToolCallModel& record);
// The same with `thought` and `params` (the record's, which the caller already holds shared) in
// place of copies of the record's, and need_confirm left false: the streaming updates that use it
// never ask for a confirmation.
ToolcallUpdateEvent tool_call_to_model(const ToolCallModel& record, std::optional<framework::core::SharedText> thought,
                                       framework::core::SharedJson params);
// A "CompactFake" call is shown as a compaction ("Compact"), hidden as its parameters say.
void mark_compact_event(const ToolCallModel& record, ToolcallUpdateEvent& event);

// Who sends the event: the agent and its run.
struct ToolCallEventSource {
    std::optional<std::string> agent_id;
    std::optional<std::string> agent_display_name;
    std::optional<std::string> agent_run_id;
    std::optional<std::string> sub_agent_call_description;
};
// The event as the sender hands it to the agent's event sink.
ToolcallUpdateEvent tool_call_update_event(const ToolCallModel& record, const ToolCallEventSource& source);

// Analytics phases of a tool call.
enum class ToolCallPhaseReport : std::int32_t { streaming_start = 3, running = 4, completed = 5, failed = 6 };

// What one analytics report of a record says besides the session, model and agent of its context.
struct ToolCallReport {
    std::int32_t phase = 4;
    std::string name;
    std::string id;
    std::string model_toolcall_id;
    std::string state;  // the readable state
    std::optional<std::string> run_mode;
    std::optional<std::string> run_mode_version;
    std::string now_run_mode;  // "unknown" when absent
    bool is_command_edited = false;
    bool is_block = false;
    std::optional<std::string> skill_name;
    bool auto_run_without_decision = false;
    std::optional<std::uint64_t> elapsed_ms;  // phases 5 and 6
};

struct ToolCallReportInputs {
    bool known_tool = true;                 // the agent's tool-name map knows the name
    bool no_decision_needed = false;        // the confirmation step's first "no decision" answer
    std::optional<std::uint64_t> elapsed_ms;
};

// The report of the record at the phase; nothing for "finish", "agent_finish" and unknown tools.
std::optional<ToolCallReport> build_tool_call_report(const ToolCallModel& record, ToolCallPhaseReport phase,
                                                     const ToolCallReportInputs& inputs);
// The report's share of the analytics payload, laid over `base` (session, model, agent).
telemetry::AgentToolCallQuenbyParams tool_call_report_params(const ToolCallReport& report,
                                                            telemetry::AgentToolCallQuenbyParams base);

}  // namespace corvo::agent_v3
