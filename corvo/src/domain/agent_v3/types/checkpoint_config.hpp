#pragma once
// What a v3 agent's checkpoint stores of its run configuration, and the codec that writes a v3
// checkpoint document (its user state and this configuration).

#include "domain/agent_v3/types/run_task_config.hpp"
#include "framework/agent/checkpoint/checkpoint_document.hpp"

#include "corvo/base/json_codec.hpp"
#include "corvo/base/shared_value.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvo::agent_v3 {

// The run settings without the three that live only as long as the process.
struct ConfigWithoutTransient {
    std::string task_id;
    AgentType agent_type = AgentType::custom;
    base::SharedValue<std::string> original_user_input;
    std::uint32_t max_turns = 0;
    std::uint32_t max_failed_turns = 0;
    bool enable_force_explanation = false;
    bool enable_native_function_call = false;
    bool is_enable_invalid_json_hint = false;
    bool enable_parallel_tool_calling = false;
    bool user_message_simplify = false;
    bool use_session_context = false;
    std::optional<std::vector<std::string>> custom_tool_list;
    std::optional<AgentType> parent_agent_type;
    std::optional<std::string> parent_model_name;
    CoreMemoryType core_memory_type = CoreMemoryType::enabled;

    static ConfigWithoutTransient of(const V2RunTaskConfig& config);
    // The run settings with the transient three at their defaults.
    V2RunTaskConfig to_run_config() const;
};
CORVO_JSON_RECORD(ConfigWithoutTransient, (),
                  (task_id, agent_type, original_user_input, max_turns, max_failed_turns, enable_force_explanation,
                   enable_native_function_call, is_enable_invalid_json_hint, enable_parallel_tool_calling,
                   user_message_simplify, use_session_context, custom_tool_list, parent_agent_type, parent_model_name,
                   core_memory_type))
constexpr json::RecordOptions corvo_json_options(const ConfigWithoutTransient*) { return {.null_for_absent = true}; }

// The user state as `UserState`; the configuration held as `V2RunTaskConfig` (or already as
// `ConfigWithoutTransient`) written as `ConfigWithoutTransient`, and read back as `V2RunTaskConfig`.
framework::agent::checkpoint::DocumentCodec checkpoint_document_codec();

}  // namespace corvo::agent_v3

CORVO_JSON_RECORD_EXTERN(corvo::agent_v3::ConfigWithoutTransient);
