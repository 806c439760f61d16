/*
 * Supplies the default analytics and timing reports of a planning step; the history and stream
 * work stays with derived classes. Both model reports look up the task's run config through the
 * run context, build one set of request parameters from it and the call report, and send them with
 * the user's request context. A missing config thins the event out instead of stopping it.
 */
#include "domain/agent_v3/agents/subagent/planning/planning_steps.hpp"

#include "domain/model/model_call_reports.hpp"
#include "framework/agent/context.hpp"
#include "infrastructure/telemetry/quenby_events.hpp"
#include "infrastructure/telemetry/timing_events.hpp"

#include "corvo/base/trace.hpp"

namespace corvo::agent_v3::agents::subagent::planning {

namespace {

namespace asio = boost::asio;

std::uint64_t flag(bool on) { return on ? 1 : 0; }

telemetry::AgentCodeCompRequestQuenbyParams request_params(const ModelCallReport& report,
                                                           const V2RunTaskConfig* config) {
    // Without a config the session, message, mode and agent fields keep their defaults, while the
    // model fields are still filled from the report.
    telemetry::AgentCodeCompRequestQuenbyParams p;
    p.chat_model = report.task_model.model_name;
    if (config) {
        p.session_id = config->gen_task_context.chat_session_id;
        p.message_id = config->gen_task_context.message_id;
        p.agent_type = std::string(agent_type_as_str(config->agent_type));
        p.is_plan_mode = flag(config->gen_task_context.is_in_plan_mode);
        p.is_spec_mode = flag(config->gen_task_context.is_in_spec_mode);
        p.command_type = config->gen_task_context.command_type;
    }
    // Copies the field set in the config block above, so it has to stay below that block.
    p.chat_type = p.agent_type;
    p.agent_source = "builtin";
    p.is_custom_model = flag(!report.task_model.is_preset);
    p.model_source = report.task_model.config_source.value;
    // std::to_string widens the 8-bit value to int, so a compaction step's 2 is sent as the text
    // "2".
    p.model_usage = std::to_string(report.model_usage);
    if (report.parent_agent_type) p.parent_agent_type = std::string(agent_type_as_str(*report.parent_agent_type));
    return p;
}

// Returns null when the context, its registry or the config is absent; request_params and
// quenby_request both accept that null.
const V2RunTaskConfig* config_of(const SharedRunContext& context) {
    if (!context || !context->registry()) return nullptr;
    return context->registry()->try_get_global<V2RunTaskConfig>();
}

telemetry::QuenbyRequestContext quenby_request(const V2RunTaskConfig* config) {
    if (!config) return {};
    const auto& agent_context = config->gen_task_context.agent_context;
    return telemetry::QuenbyRequestContext{agent_context.user_info, agent_context.common_params};
}

}  // namespace

std::optional<std::string> PlanningSteps::chat_context_text(const SharedRunContext&) const { return std::nullopt; }

void PlanningSteps::report_model_request(const SharedRunContext& context, const ModelCallReport& report) const {
    const auto* config = config_of(context);
    telemetry::quenby_report_code_comp_request(quenby_request(config), request_params(report, config));
}

void PlanningSteps::report_model_success(const SharedRunContext& context, const ModelCallReport& report) const {
    const auto* config = config_of(context);
    const double duration = report.duration ? static_cast<double>(report.duration->count()) : 0;
    // The success event is derived from the same parameters as the request event, so a field added
    // in request_params feeds both. A report without a duration counts as 0.
    auto p = model::code_comp_success_of(request_params(report, config), duration);
    telemetry::quenby_report_code_comp_success(quenby_request(config), p);
}

void PlanningSteps::add_timing_event(std::string_view point) const {
    // The trace id ties the event to the current span; without one the event is dropped.
    auto trace = base::current_span_trace_id();
    if (trace) telemetry::record_timing_event(*trace, telemetry::TimingKind::chat, point);
}


}  // namespace corvo::agent_v3::agents::subagent::planning
