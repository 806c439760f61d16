#pragma once
// Where one tool call stands: waiting for the user, confirmed, skipped, streaming its arguments,
// running, completed with the tool's result, or failed with a message. Stored in checkpoints and
// sent to the IDE with every change, so the JSON form is fixed: a bare name for the states without
// data, {"Completed": {"Success": result}} and {"Failed": {"error_message": .., "failed_result": ..}}.

#include "corvo/base/json_codec.hpp"

#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <variant>

namespace corvo::framework::core {

// The states that carry nothing, written as their bare name.
enum class ToolCallPhase { PendingConfirmation, Confirmed, Skipped, Streaming, Running };
BOOST_DESCRIBE_ENUM(ToolCallPhase, PendingConfirmation, Confirmed, Skipped, Streaming, Running)

struct ToolCallCompletion {
    enum class Kind { Success, PartialSuccess } kind = Kind::Success;
    boost::json::value result;
    bool operator==(const ToolCallCompletion&) const = default;
};

struct ToolCallFailure {
    std::string error_message;
    std::optional<boost::json::value> failed_result;
    bool operator==(const ToolCallFailure&) const = default;
};
CORVO_JSON_RECORD(ToolCallFailure, (), (error_message, failed_result))
constexpr json::RecordOptions corvo_json_options(const ToolCallFailure*) { return {.null_for_absent = true}; }

using ToolCallState = std::variant<ToolCallPhase, ToolCallCompletion, ToolCallFailure>;

// "PendingConfirmation", ..., "Completed(Success(<json>))", "Failed { error_message: \"x\",
// failed_result: None }": the form error texts show.
std::string tool_call_state_text(const ToolCallState& state);

inline bool is_phase(const ToolCallState& state, ToolCallPhase phase) {
    const auto* p = std::get_if<ToolCallPhase>(&state);
    return p && *p == phase;
}

}  // namespace corvo::framework::core

namespace corvo::json {

template <>
struct Codec<framework::core::ToolCallState> {
    static Result<framework::core::ToolCallState> decode(const bj::value& v, DecodeContext& ctx);
    static bj::value encode(const framework::core::ToolCallState& state);
};

}  // namespace corvo::json

CORVO_JSON_RECORD_EXTERN(corvo::framework::core::ToolCallFailure);
