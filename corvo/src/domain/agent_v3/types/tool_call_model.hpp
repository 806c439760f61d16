#pragma once
// One tool call as the v3 agent keeps it: the tool, its parameters, its state and the run
// policy's decisions about it. Every member is written, absent ones as null. The state may change
// only along the transitions below; a refused change is an error value and leaves the record as it
// was.

#include "framework/core/tool_call_state.hpp"
#include "domain/records/run_policy/run_mode_info.hpp"

#include "corvo/base/json_codec.hpp"

#include <boost/json/value.hpp>

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace corvo::agent_v3 {

using framework::core::ToolCallCompletion;
using framework::core::ToolCallFailure;
using framework::core::ToolCallPhase;
using framework::core::ToolCallState;
using framework::core::tool_call_state_text;

// A change the record's state does not allow: the state it was in and the one asked for.
struct StateTransitionError {
    ToolCallState from;
    ToolCallState to;
    // "invalid state transition from <from> to <to>"
    std::string text() const;
    bool operator==(const StateTransitionError&) const = default;
};

using Transition = std::expected<void, StateTransitionError>;

struct ToolCallModel {
    std::string id;
    std::string name;
    std::optional<boost::json::value> params;
    ToolCallState state = ToolCallPhase::PendingConfirmation;
    std::optional<std::string> thought;
    std::string created_by;
    std::string model_toolcall_id;
    std::optional<std::string> agent_run_id;
    std::optional<boost::json::value> meta;
    run_policy::RunModeInfo run_mode_info;

    // Allowed: PendingConfirmation -> Confirmed; Running -> Confirmed (logged as a warning).
    Transition to_confirmed();
    // Allowed from PendingConfirmation and Skipped.
    Transition to_skipped();
    // Allowed from Confirmed and Streaming; Running stays Running.
    Transition to_running();
    // Allowed from Running and Failed; the outcome is Success with the result.
    Transition to_completed(boost::json::value result);
    // Allowed from PendingConfirmation, Running and Failed.
    Transition to_failed(std::string error_message, std::optional<boost::json::value> failed_result = std::nullopt);
    // The message of a failed call; nothing in any other state.
    std::optional<std::string> error_message() const;
    // Files the model's reasoning under "reasoning_content" of `meta` (an object; a meta of another
    // kind is dropped). An empty text changes nothing.
    void set_reasoning_content(const std::string& text);

    bool operator==(const ToolCallModel&) const = default;
};
CORVO_JSON_RECORD(ToolCallModel, (),
                  (id, name, params, state, thought, created_by, model_toolcall_id, agent_run_id, meta, run_mode_info))
constexpr json::RecordOptions corvo_json_options(const ToolCallModel*) {
    return {.null_for_absent = true, .flattened = run_policy::run_mode_info_flattened};
}

}  // namespace corvo::agent_v3

CORVO_JSON_RECORD_EXTERN(corvo::agent_v3::ToolCallModel);
