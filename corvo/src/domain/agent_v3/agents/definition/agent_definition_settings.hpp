#pragma once
// The settings a v3 agent's definition carries and the planning loop reads at every step: the
// compaction strategy text and ten switches. Each agent type gives its own values; a few come
// from the chat model's per-model settings.

#include "domain/records/agent_v3/types/agent_type.hpp"
#include "domain/records/model/custom_model.hpp"
#include "domain/agent_v3/workflow/agent_builder_config.hpp"

#include <optional>
#include <string>

namespace corvo::agent_v3::agents::definition {

struct AgentDefinitionSettings {
    std::string strategy;
    bool finish_tool_gate = false;
    bool tool_trimming = false;
    bool nfc_dummy_tool = false;
    bool plan_mode_enabled = false;
    bool compaction_enabled = false;
    bool sub_agent_route = false;
    bool summary_return_after_error = false;
    bool parallel_agents_disabled = false;
    bool async_compaction_enabled = false;
    bool tool_execution_switch = false;
    bool operator==(const AgentDefinitionSettings&) const = default;
};

// A fresh record for the agent types with a settings entry of their own (builder_v3,
// builder_with_mcp_v3, chat_v3, search, vond_builder_document, vond_builder_project_preparation,
// ui_builder_dev, code_reviewer); nothing for the others. `model` is the agent's chat model.
std::optional<AgentDefinitionSettings> agent_definition_settings(AgentType type, const model::CustomModel& model);

// The second entry of vond_builder_document, vond_builder_project_preparation and code_reviewer:
// empty when the type's sub_agent_route is on, else `items` unchanged (the caller filters).
template <class T>
std::vector<T> route_filtered(AgentType type, const model::CustomModel& model, std::vector<T> items) {
    auto settings = agent_definition_settings(type, model);
    if (settings && settings->sub_agent_route) return {};
    return items;
}

// The factory's run options carry the same eleven values in the same order.
workflow::RunOptions to_run_options(const AgentDefinitionSettings& settings);
AgentDefinitionSettings from_run_options(const workflow::RunOptions& options);

}  // namespace corvo::agent_v3::agents::definition
