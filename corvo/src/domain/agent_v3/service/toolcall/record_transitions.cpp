/*
 * Moves a tool-call record between states by testing the current state first and writing the new
 * one only if the change is allowed. A refused change leaves the record untouched and returns a
 * text that names both states. Failed is not final, since a failed record may still complete or
 * fail again, but no function here leads out of a completed one.
 */
#include "domain/agent_v3/service/toolcall/record_transitions.hpp"

#include "corvo/base/json_text.hpp"
#include "corvo/base/log.hpp"

#include <boost/json/serialize.hpp>

namespace corvo::agent_v3::toolcall_state {

namespace {

std::string phase_name(ToolCallPhase phase) {
    switch (phase) {
        case ToolCallPhase::PendingConfirmation: return "PendingConfirmation";
        case ToolCallPhase::Confirmed: return "Confirmed";
        case ToolCallPhase::Skipped: return "Skipped";
        case ToolCallPhase::Streaming: return "Streaming";
        case ToolCallPhase::Running: return "Running";
    }
    // Reached only by a value outside the listed phases.
    return "PendingConfirmation";
}

// Escapes quotes, backslashes, line breaks and tabs, so the text a"b is written as "a\"b". Other
// bytes pass through unchanged.
std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: out += c;
        }
    }
    return out + "\"";
}

// False for completed and failed records, which hold another alternative of the variant.
bool is_phase(const ToolCallState& state, ToolCallPhase phase) {
    const auto* p = std::get_if<ToolCallPhase>(&state);
    return p && *p == phase;
}

std::unexpected<std::string> refused(const ToolCallState& from, const ToolCallState& to) {
    return std::unexpected("invalid state transition from " + debug_text(from) + " to " + debug_text(to));
}

}  // namespace

std::string debug_text(const ToolCallState& state) {
    if (const auto* phase = std::get_if<ToolCallPhase>(&state)) return phase_name(*phase);
    if (const auto* done = std::get_if<ToolCallCompletion>(&state)) {
        const char* kind = done->kind == ToolCallCompletion::Kind::Success ? "Success" : "PartialSuccess";
        return std::string("Completed(") + kind + "(" + boost::json::serialize(done->result) + "))";
    }
    // Only the failure alternative is left at this point, so std::get cannot throw for a state
    // that holds a value.
    const auto& failed = std::get<ToolCallFailure>(state);
    std::string result = failed.failed_result ? "Some(" + boost::json::serialize(*failed.failed_result) + ")" : "None";
    return "Failed { error_message: " + quoted(failed.error_message) + ", failed_result: " + result + " }";
}

// A record still in PendingConfirmation is refused, with "invalid state transition from
// PendingConfirmation to Running".
std::expected<void, std::string> to_running(ToolCallModel& record) {
    if (is_phase(record.state, ToolCallPhase::Running)) return {};
    if (is_phase(record.state, ToolCallPhase::Confirmed) || is_phase(record.state, ToolCallPhase::Streaming)) {
        record.state = ToolCallPhase::Running;
        return {};
    }
    return refused(record.state, ToolCallPhase::Running);
}

// A second completion is refused, so the first result stays; a failure, in contrast, is
// overwritten.
std::expected<void, std::string> to_completed(ToolCallModel& record, ToolCallCompletion completion) {
    if (is_phase(record.state, ToolCallPhase::Running) || std::holds_alternative<ToolCallFailure>(record.state)) {
        record.state = std::move(completion);
        return {};
    }
    return refused(record.state, std::move(completion));
}

std::expected<void, std::string> to_failed(ToolCallModel& record, std::string error_message,
                                           std::optional<boost::json::value> failed_result) {
    // Built before the test because the refusal text needs it as well. Confirmed and Streaming are
    // refused, so such a call has to go through to_running before it can fail.
    ToolCallFailure failure{std::move(error_message), std::move(failed_result)};
    if (is_phase(record.state, ToolCallPhase::PendingConfirmation) || is_phase(record.state, ToolCallPhase::Running) ||
        std::holds_alternative<ToolCallFailure>(record.state)) {
        record.state = std::move(failure);
        return {};
    }
    return refused(record.state, std::move(failure));
}

std::expected<void, std::string> to_confirmed(ToolCallModel& record) {
    if (is_phase(record.state, ToolCallPhase::PendingConfirmation)) {
        record.state = ToolCallPhase::Confirmed;
        return {};
    }
    // The caller gets success although the state stays Running, so success does not prove that the
    // record is now Confirmed.
    if (is_phase(record.state, ToolCallPhase::Running)) {
        CORVO_LOG_WARN("[toolcall] confirm of running tool call {}", record.id);
        return {};
    }
    return refused(record.state, ToolCallPhase::Confirmed);
}

std::expected<void, std::string> to_skipped(ToolCallModel& record) {
    // Skipping twice succeeds, but a Confirmed record is refused: the skip has to come before the
    // confirmation.
    if (is_phase(record.state, ToolCallPhase::PendingConfirmation) || is_phase(record.state, ToolCallPhase::Skipped)) {
        record.state = ToolCallPhase::Skipped;
        return {};
    }
    return refused(record.state, ToolCallPhase::Skipped);
}

// An empty text can also belong to a failure with an empty message, so test the state to tell
// whether the call failed.
std::string error_message(const ToolCallModel& record) {
    if (const auto* failed = std::get_if<ToolCallFailure>(&record.state)) return failed->error_message;
    return {};
}

}  // namespace corvo::agent_v3::toolcall_state
