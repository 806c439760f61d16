#pragma once
// How a v3 agent's run configuration is derived: for another model (every model-dependent switch
// recomputed), and for a sub-agent from its parent's. Also the switch reader these derivations
// share and the finish node's input when a run resumes without one.

#include "domain/agent_v3/types/run_task_config.hpp"
#include "domain/model/model_manager.hpp"

#include "corvo/base/env.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <memory>
#include <optional>
#include <string_view>

namespace corvo::agent_v3 {

namespace workflow {
class AgentBuilderConfig;
}

// The text form of a core memory type ("enabled", "enabled_by_env", ...).
std::string_view core_memory_type_text(CoreMemoryType type);

// On unless the value is unset, empty, or "0", "f" or "false" once lower-cased: "no" is on.
bool run_switch_is_on(const std::optional<std::string>& value);
// The variable read through the environment table, by the rule above.
bool run_switch_on(base::EnvVar var);

// The per-model switches the model manager keeps for the model's configuration (request scene:
// the model's own, builder when it has none); for a model that is not preset and has no record,
// the placeholder configuration's record. `with_placeholder` false: never the placeholder's.
std::optional<model::ConfigExtraConfig> model_switch_record(const model::ModelManager& manager,
                                                            const chat::AgentContext& context,
                                                            const model::CustomModel& model, bool with_placeholder);

// The configuration for `model`: the six switches and the custom tool list recomputed (each
// switch lookup under the manager's read lock on its own), the generation context's model
// replaced, everything else copied. Never fails.
boost::asio::awaitable<V2RunTaskConfig> with_model_info(const V2RunTaskConfig& base, model::CustomModel model,
                                                        model::SharedModelManager& manager);

// The sub-agent's configuration: its model is the parent's entry for the agent's id, else the
// configuration the agent names (found in the manager), else the agent's own model, else a copy of
// the parent's; then `with_model_info`, with the agent's type and the parent's type and model name.
boost::asio::awaitable<V2RunTaskConfig> for_sub_agent(const V2RunTaskConfig& parent,
                                                      std::shared_ptr<const workflow::AgentBuilderConfig> agent,
                                                      model::SharedModelManager& manager);

// The finish node's input on resume: {"summary": "finish by resume"} for an absent input; a given
// input gives nothing.
std::optional<boost::json::value> finish_input_on_resume(const std::optional<boost::json::value>& input);

}  // namespace corvo::agent_v3
