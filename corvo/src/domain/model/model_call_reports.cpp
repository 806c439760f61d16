#include "domain/model/model_call_reports.hpp"

#include <array>

namespace corvo::model {

std::string_view model_usage_kind_as_str(ModelUsageKind kind) {
    static constexpr std::array<std::string_view, 13> texts{
        "chat_completion", "fast_apply",       "summary",          "context_selection",
        "custom_model",    "reader",           "default",          "input_optimization",
        "title_generation", "custom_agent_generation", "inline_chat", "image_ocr", "unknown"};
    const auto code = static_cast<std::size_t>(kind);
    return code < texts.size() ? texts[code] : texts.back();
}

std::string_view model_call_agent_source(const ModelCallAgent& agent) {
    using agent_v3::AgentType;
    if (agent.type != AgentType::custom && agent.type != AgentType::custom_v3) return "builtin";
    return agent.is_enterprise ? "enterprise" : "personal";
}

telemetry::AgentCodeCompRequestQuenbyParams build_code_comp_request_params(const CustomModel& model,
                                                                          std::string session_id,
                                                                          std::string message_id,
                                                                          const ModelCallAgent& agent,
                                                                          ModelUsageKind usage) {
    telemetry::AgentCodeCompRequestQuenbyParams p;
    p.chat_model = model.model_name;
    const auto* selection =
        model.persist_meta && model.persist_meta->smart_selection ? &*model.persist_meta->smart_selection : nullptr;
    p.is_max_mode = selection && selection->strategy == SmartSelectionStrategy::max ? 1 : 0;
    p.is_auto_mode = selection && selection->strategy == SmartSelectionStrategy::automatic ? 1 : 0;
    p.chat_type = agent.chat_type;
    p.session_id = std::move(session_id);
    p.message_id = std::move(message_id);
    p.agent_type = std::string(agent_v3::agent_type_as_str(agent.type));
    p.agent_name = agent.name;
    p.agent_source = std::string(model_call_agent_source(agent));
    p.is_custom_model = model.is_preset ? 0 : 1;
    p.model_source = model.config_source.value;
    p.model_usage = std::string(model_usage_kind_as_str(usage));
    return p;
}

telemetry::AgentCodeCompRequestSuccessQuenbyParams code_comp_success_of(
    telemetry::AgentCodeCompRequestQuenbyParams request, double duration_ms) {
    telemetry::AgentCodeCompRequestSuccessQuenbyParams p;
    p.chat_model = std::move(request.chat_model);
    p.chat_type = std::move(request.chat_type);
    p.session_id = std::move(request.session_id);
    p.message_id = std::move(request.message_id);
    p.agent_type = std::move(request.agent_type);
    p.agent_name = std::move(request.agent_name);
    p.agent_source = std::move(request.agent_source);
    p.is_max_mode = request.is_max_mode;
    p.is_auto_mode = request.is_auto_mode;
    p.is_custom_model = request.is_custom_model;
    p.is_plan_mode = request.is_plan_mode;
    p.is_spec_mode = request.is_spec_mode;
    p.command_type = std::move(request.command_type);
    p.model_source = request.model_source;
    p.model_usage = std::move(request.model_usage);
    p.duration = duration_ms;
    p.parent_agent_type = std::move(request.parent_agent_type);
    return p;
}

telemetry::AgentCodeCompRequestSuccessQuenbyParams build_code_comp_success_params(
    const CustomModel& model, std::string session_id, std::string message_id, const ModelCallAgent& agent,
    ModelUsageKind usage, std::chrono::nanoseconds elapsed) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    return code_comp_success_of(
        build_code_comp_request_params(model, std::move(session_id), std::move(message_id), agent, usage),
        static_cast<double>(ms));
}

}  // namespace corvo::model
