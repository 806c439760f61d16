#include "domain/agent_v3/agents/subagent/planning/tool_set.hpp"

#include "domain/records/model/model_extra_config.hpp"

#include "corvo/base/env.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <string_view>

namespace corvo::agent_v3::agents::subagent::planning {

namespace {

constexpr std::string_view explanation_description =
    "One sentence explanation as to why this tool is being used, and how it contributes to the goal. "
    "IMPORTANT: Always set this field as the very first parameter.";

template <std::size_t N>
bool named(std::string_view name, const std::array<std::string_view, N>& names) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

boost::json::object explanation_property() {
    boost::json::object property;
    property["type"] = "string";
    property["description"] = explanation_description;
    return property;
}

}  // namespace

void inject_explanation_property(DefinitionsMap& tools) {
    DefinitionsMap injected;
    for (const auto& [name, definition] : tools) {
        framework::tool::ToolDefinition changed = definition;
        if (auto* schema = changed.parameters.if_object()) {
            if (auto* properties = schema->if_contains("properties")) {
                const auto* members = properties->if_object();
                if (!members || !members->contains("explanation")) {
                    boost::json::object replaced;
                    replaced["explanation"] = explanation_property();
                    if (members)
                        for (const auto& member : *members) replaced.insert(member);
                    *properties = std::move(replaced);
                }
            }
        }
        injected.insert(name, std::move(changed));
    }
    tools = std::move(injected);
}

DefinitionsMap build_step_tool_set(const DefinitionsMap& agent_tools, const ToolSetSwitches& switches) {
    // One pass over the agent's tools copies only those the step keeps.
    constexpr std::array<std::string_view, 3> finish{"finish", "agent_finish", "Complete"};
    constexpr std::array<std::string_view, 2> kept_to_finish{"finish", "Complete"};
    const bool trim_finish = switches.tool_trimming && !switches.optimize_tool_choice && !switches.should_finished;
    DefinitionsMap tools;
    for (const auto& [name, definition] : agent_tools) {
        if (trim_finish && named(name, finish)) continue;
        if (switches.tool_trimming && name == "CompactFake") continue;
        if (switches.should_finished && !named(name, kept_to_finish)) continue;
        tools.insert(name, definition);
    }
    if (switches.force_explanation) inject_explanation_property(tools);
    return tools;
}

std::shared_ptr<const DefinitionsMap> StepToolSets::get(const std::shared_ptr<const DefinitionsMap>& agent_tools,
                                                        const ToolSetSwitches& switches) {
    std::lock_guard lock(m_);
    if (set_ && tools_ == agent_tools && switches_ == switches) return set_;
    const DefinitionsMap no_tools;
    set_ = std::make_shared<const DefinitionsMap>(build_step_tool_set(agent_tools ? *agent_tools : no_tools, switches));
    tools_ = agent_tools;
    switches_ = switches;
    return set_;
}

bool is_v3_optimize_tool_choice_strategy_enabled(const model::ModelExtraConfig* extra_config) {
    if (auto value = base::read_env(base::env::enable_v3_optimize_tool_choice_strategy).value) {
        std::string lower = *value;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (lower != "false" && lower != "f" && lower != "0" && !lower.empty()) return true;
    }
    return extra_config && extra_config->v3_optimize_tool_choice_strategy.value_or(false);
}

}  // namespace corvo::agent_v3::agents::subagent::planning
