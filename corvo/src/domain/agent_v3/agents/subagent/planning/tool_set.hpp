#pragma once
// The tool set of one planning step: a copy of the agent's tools, trimmed of what the model must
// not or need not call in the step, reduced to the finish tools when the agent was told to
// finish, and with a leading "explanation" parameter when the run asks the model to explain.

#include "framework/tool/tool_box.hpp"

#include <memory>
#include <mutex>
#include <optional>

namespace corvo::model {
struct ModelExtraConfig;
}

namespace corvo::agent_v3::agents::subagent::planning {

using framework::tool::DefinitionsMap;

// Puts "explanation" first in every schema's "properties" that lacks it.
void inject_explanation_property(DefinitionsMap& tools);

struct ToolSetSwitches {
    bool tool_trimming = false;
    bool optimize_tool_choice = false;  // see is_v3_optimize_tool_choice_strategy_enabled
    bool should_finished = false;
    bool force_explanation = false;
    bool operator==(const ToolSetSwitches&) const = default;
};

// The agent's tools in their order, less "finish", "agent_finish" and "Complete" when trimming
// without the tool-choice optimisation and not finishing, less "CompactFake" when trimming, and
// only "finish" and "Complete" when finishing.
DefinitionsMap build_step_tool_set(const DefinitionsMap& agent_tools, const ToolSetSwitches& switches);

// The last step tool set made of an agent's tools, handed to each step that has the same tools and
// switches: an agent's map of tools is filled before its run starts and only read from then on, so
// the steps of a run share one set instead of each copying every definition again.
class StepToolSets {
public:
    std::shared_ptr<const DefinitionsMap> get(const std::shared_ptr<const DefinitionsMap>& agent_tools,
                                              const ToolSetSwitches& switches);

private:
    std::mutex m_;
    std::shared_ptr<const DefinitionsMap> tools_;  // held, so that its address names it
    ToolSetSwitches switches_;
    std::shared_ptr<const DefinitionsMap> set_;
};

// The tool-choice optimisation: the environment's switch when set, else the model's setting.
bool is_v3_optimize_tool_choice_strategy_enabled(const model::ModelExtraConfig* extra_config);

}  // namespace corvo::agent_v3::agents::subagent::planning
