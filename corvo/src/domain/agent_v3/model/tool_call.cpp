#include "domain/agent_v3/model/tool_call.hpp"

#include "domain/run_policy/policy_helpers.hpp"

#include "corvo/base/log.hpp"

namespace corvo::agent_v3 {

namespace {

using framework::core::is_phase;

std::unexpected<StateTransitionError> refused(const ToolCallState& from, ToolCallState to) {
    return std::unexpected(StateTransitionError{from, std::move(to)});
}

bool is_true(const boost::json::value* v) { return v && v->is_bool() && v->get_bool(); }

const boost::json::value* member(const std::optional<boost::json::value>& v, std::string_view key) {
    if (!v || !v->is_object()) return nullptr;
    return v->get_object().if_contains(key);
}

}  // namespace

std::string StateTransitionError::text() const {
    return "invalid state transition from " + tool_call_state_text(from) + " to " + tool_call_state_text(to);
}

Transition ToolCallModel::to_confirmed() {
    if (is_phase(state, ToolCallPhase::Running)) {
        CORVO_LOG_WARN("ToolCall Transition from Running to Confirm occurred");
    } else if (!is_phase(state, ToolCallPhase::PendingConfirmation)) {
        return refused(state, ToolCallPhase::Confirmed);
    }
    state = ToolCallPhase::Confirmed;
    return {};
}

Transition ToolCallModel::to_skipped() {
    if (!is_phase(state, ToolCallPhase::PendingConfirmation) && !is_phase(state, ToolCallPhase::Skipped))
        return refused(state, ToolCallPhase::Skipped);
    state = ToolCallPhase::Skipped;
    return {};
}

Transition ToolCallModel::to_running() {
    if (is_phase(state, ToolCallPhase::Running)) return {};
    if (!is_phase(state, ToolCallPhase::Confirmed) && !is_phase(state, ToolCallPhase::Streaming))
        return refused(state, ToolCallPhase::Running);
    state = ToolCallPhase::Running;
    return {};
}

Transition ToolCallModel::to_completed(boost::json::value result) {
    if (!is_phase(state, ToolCallPhase::Running) && !std::holds_alternative<ToolCallFailure>(state))
        return refused(state, ToolCallCompletion{ToolCallCompletion::Kind::Success, nullptr});
    state = ToolCallCompletion{ToolCallCompletion::Kind::Success, std::move(result)};
    return {};
}

Transition ToolCallModel::to_failed(std::string message, std::optional<boost::json::value> failed_result) {
    ToolCallFailure failure{std::move(message), std::move(failed_result)};
    if (!is_phase(state, ToolCallPhase::PendingConfirmation) && !is_phase(state, ToolCallPhase::Running) &&
        !std::holds_alternative<ToolCallFailure>(state))
        return refused(state, std::move(failure));
    state = std::move(failure);
    return {};
}

std::optional<std::string> ToolCallModel::error_message() const {
    if (const auto* failed = std::get_if<ToolCallFailure>(&state)) return failed->error_message;
    return std::nullopt;
}

void ToolCallModel::set_reasoning_content(const std::string& text) {
    if (text.empty()) return;
    std::optional<boost::json::value> old = std::exchange(meta, std::nullopt);
    boost::json::object object = old && old->is_object() ? old->get_object() : boost::json::object();
    object["reasoning_content"] = text;
    meta = boost::json::value(std::move(object));
}

Transition confirm_tool_call_state(ToolCallModel& record) { return record.to_confirmed(); }
Transition skip_tool_call_state(ToolCallModel& record) { return record.to_skipped(); }
ToolCallState tool_call_state_view(const ToolCallState& state) { return state; }

ToolcallUpdateEvent tool_call_to_model(const ToolCallModel& record) {
    std::optional<framework::core::SharedText> thought;
    if (record.thought) thought.emplace(*record.thought);
    ToolcallUpdateEvent event = tool_call_to_model(record, std::move(thought), record.params);
    event.need_confirm = run_policy::is_mcp_tool(record.name);
    return event;
}

ToolcallUpdateEvent tool_call_to_model(const ToolCallModel& record, std::optional<framework::core::SharedText> thought,
                                       framework::core::SharedJson params) {
    ToolcallUpdateEvent event;
    event.id = record.id;
    event.name = record.name;
    event.agent_run_id = record.agent_run_id;
    event.thought = std::move(thought);
    std::optional<boost::json::value> meta = record.meta;
    if (meta && meta->is_object()) {
        auto& object = meta->get_object();
        if (auto it = object.find("reasoning_content"); it != object.end()) {
            if (it->value().is_string()) event.reasoning_content = std::string(it->value().get_string());
            object.erase(it);
        }
    }
    event.params = std::move(params);
    event.state = tool_call_state_view(record.state);
    event.meta = std::move(meta);
    event.model_toolcall_id = record.model_toolcall_id;
    event.run_mode = record.run_mode_info.run_mode;
    event.running_command_list = record.run_mode_info.running_command_list;
    event.block_level = record.run_mode_info.block_level;
    event.block_command_list = record.run_mode_info.block_command_list;
    event.run_mode_version = record.run_mode_info.run_mode_version;
    event.sandbox_status = record.run_mode_info.sandbox_status;
    event.sandbox_recovery_type = record.run_mode_info.sandbox_recovery_type;
    event.sandbox_config_command = record.run_mode_info.sandbox_config_command;
    event.hit_red_list = record.run_mode_info.hit_red_list;
    event.hit_black_list = record.run_mode_info.hit_black_list;
    event.now_run_mode = record.run_mode_info.now_run_mode;
    return event;
}

void mark_compact_event(const ToolCallModel& record, ToolcallUpdateEvent& event) {
    if (record.name != "CompactFake") return;
    event.plan_type = "Compact";
    const auto* summary = member(record.params, "summary");
    const auto* is_finish = member(record.params, "is_finish");
    const auto* hide = member(record.params, "hide");
    if (summary && summary->is_string() && is_finish && is_finish->is_bool() && hide && hide->is_bool())
        event.hide = hide->get_bool();
}

ToolcallUpdateEvent tool_call_update_event(const ToolCallModel& record, const ToolCallEventSource& source) {
    ToolcallUpdateEvent event = tool_call_to_model(record);
    event.agent_id = source.agent_id;
    event.agent_display_name = source.agent_display_name;
    event.agent_run_id = source.agent_run_id;
    event.sub_agent_call_description = source.sub_agent_call_description;
    mark_compact_event(record, event);
    return event;
}

std::optional<ToolCallReport> build_tool_call_report(const ToolCallModel& record, ToolCallPhaseReport phase,
                                                     const ToolCallReportInputs& inputs) {
    if (record.name == "finish" || record.name == "agent_finish" || !inputs.known_tool) return std::nullopt;
    ToolCallReport report;
    report.phase = static_cast<std::int32_t>(phase);
    report.name = record.name;
    report.id = record.id;
    report.model_toolcall_id = record.model_toolcall_id;
    report.state = tool_call_state_text(record.state);
    report.run_mode = record.run_mode_info.run_mode;
    report.run_mode_version = record.run_mode_info.run_mode_version;
    report.now_run_mode = record.run_mode_info.now_run_mode.value_or("unknown");
    report.is_command_edited = is_true(member(record.params, "is_command_edited"));
    report.is_block = is_true(member(record.params, "blocking"));
    if (record.name == "Skill")
        if (const auto* name = member(record.params, "name"); name && name->is_string())
            report.skill_name = std::string(name->get_string());
    report.auto_run_without_decision = inputs.no_decision_needed;
    if (phase == ToolCallPhaseReport::completed || phase == ToolCallPhaseReport::failed)
        report.elapsed_ms = inputs.elapsed_ms;
    return report;
}

telemetry::AgentToolCallQuenbyParams tool_call_report_params(const ToolCallReport& report,
                                                            telemetry::AgentToolCallQuenbyParams base) {
    base.tool_id = report.model_toolcall_id;
    base.tool_type = report.name;
    base.auto_run_mode = report.run_mode;
    base.run_mode_version = report.run_mode_version;
    base.now_run_mode = report.now_run_mode;
    base.is_command_edited = report.is_command_edited ? 1 : 0;
    base.is_block = report.is_block ? 1 : 0;
    base.skill_name = report.skill_name;
    base.auto_run = report.auto_run_without_decision ? 1 : 0;
    base.run_duration = report.elapsed_ms;
    return base;
}

}  // namespace corvo::agent_v3
