#include "domain/agent_v3/agents/definition/agent_definition_settings.hpp"

#include "corvo/base/json_codec.hpp"

namespace corvo::agent_v3::agents::definition {

namespace {

using model::ModelExtraConfig;

std::string model_strategy(const model::CustomModel& model) {
    auto strategy = model::extra_setting(model, &ModelExtraConfig::v3_vond_coder_cumulative_compaction_strategy);
    if (!strategy) return {};
    auto text = json::encode(*strategy);
    return text.is_string() ? std::string(text.get_string()) : std::string();
}

bool model_dummy_tool(const model::CustomModel& model) {
    return !model::extra_setting(model, &ModelExtraConfig::v3_disable_nfc_dummy_tool).value_or(false);
}

bool model_summary_return(const model::CustomModel& model) {
    return model::extra_setting(model, &ModelExtraConfig::v3_sub_agent_summary_return_after_error).value_or(true);
}

bool model_route(const model::CustomModel& model) {
    return model::extra_setting(model, &ModelExtraConfig::v3_sub_agent_route_enable).value_or(false);
}

bool model_parallel_disabled(const model::CustomModel& model) {
    return model::extra_setting(model, &ModelExtraConfig::v3_parallel_agents_disabled).value_or(false);
}

// The switches in table order: finish gate, trimming, dummy tool, plan mode, compaction, route,
// summary return, parallel disabled, async compaction, tool execution.
AgentDefinitionSettings make(std::string strategy, bool gate, bool trim, bool dummy, bool plan, bool compact,
                             bool route, bool summary, bool parallel, bool async, bool exec) {
    return AgentDefinitionSettings{std::move(strategy), gate, trim, dummy, plan, compact, route, summary, parallel,
                                   async, exec};
}

}  // namespace

std::optional<AgentDefinitionSettings> agent_definition_settings(AgentType type, const model::CustomModel& model) {
    switch (type) {
        case AgentType::builder_v3:
        case AgentType::builder_with_mcp_v3:
            return make(model_strategy(model), true, true, model_dummy_tool(model), false, true, false, false, true,
                        true, true);
        case AgentType::chat_v3:
            return make(model_strategy(model), true, true, model_dummy_tool(model), false, true, false, false, true,
                        true, false);
        case AgentType::search:
            return make(model_strategy(model), true, true, model_dummy_tool(model), false, true, model_route(model),
                        model_summary_return(model), model_parallel_disabled(model), false, false);
        case AgentType::vond_builder_document:
        case AgentType::vond_builder_project_preparation:
            return make(model_strategy(model), true, true, model_dummy_tool(model), false, true, true,
                        model_summary_return(model), true, false, false);
        case AgentType::ui_builder_dev:
            return make("default", true, true, true, false, false, false, model_summary_return(model), true, false,
                        false);
        case AgentType::code_reviewer:
            return make("", true, false, false, false, true, false, false, true, true, false);
        default:
            return std::nullopt;
    }
}

workflow::RunOptions to_run_options(const AgentDefinitionSettings& s) {
    auto byte = [](bool b) -> std::uint8_t { return b ? 1 : 0; };
    workflow::RunOptions out;
    out.compaction_strategy = s.strategy;
    out.switch_1 = byte(s.finish_tool_gate);
    out.switch_2 = byte(s.tool_trimming);
    out.dummy_tool_enabled = byte(s.nfc_dummy_tool);
    out.plan_mode_enabled = byte(s.plan_mode_enabled);
    out.switch_5 = byte(s.compaction_enabled);
    out.sub_agent_route_enabled = byte(s.sub_agent_route);
    out.summary_return_after_error = byte(s.summary_return_after_error);
    out.parallel_agents_disabled = byte(s.parallel_agents_disabled);
    out.is_top_level = byte(s.async_compaction_enabled);
    out.switch_10 = byte(s.tool_execution_switch);
    return out;
}

AgentDefinitionSettings from_run_options(const workflow::RunOptions& o) {
    return make(o.compaction_strategy, o.switch_1 != 0, o.switch_2 != 0, o.dummy_tool_enabled != 0,
                o.plan_mode_enabled != 0, o.switch_5 != 0, o.sub_agent_route_enabled != 0,
                o.summary_return_after_error != 0, o.parallel_agents_disabled != 0, o.is_top_level != 0,
                o.switch_10 != 0);
}

}  // namespace corvo::agent_v3::agents::definition
