#pragma once
// The guarded state changes of a tool-call record that execution makes, and the text of a refused
// change: "invalid state transition from <state> to <state>", each state in its debug form.

#include "domain/agent_v3/types/tool_call_model.hpp"

#include <boost/json/value.hpp>

#include <expected>
#include <optional>
#include <string>

namespace corvo::agent_v3::toolcall_state {

// `PendingConfirmation`, ..., `Completed(Success(<json>))`,
// `Failed { error_message: "<text>", failed_result: None }`.
std::string debug_text(const ToolCallState& state);

// From Confirmed or Streaming; from Running nothing changes.
std::expected<void, std::string> to_running(ToolCallModel& record);
// From Running or Failed.
std::expected<void, std::string> to_completed(ToolCallModel& record, ToolCallCompletion completion);
// From PendingConfirmation, Running or Failed.
std::expected<void, std::string> to_failed(ToolCallModel& record, std::string error_message,
                                           std::optional<boost::json::value> failed_result);
// From PendingConfirmation; from Running a warning and no change.
std::expected<void, std::string> to_confirmed(ToolCallModel& record);
// From PendingConfirmation or Skipped.
std::expected<void, std::string> to_skipped(ToolCallModel& record);

// The error message of a Failed record, else "".
std::string error_message(const ToolCallModel& record);

}  // namespace corvo::agent_v3::toolcall_state
