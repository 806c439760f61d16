#pragma once
// The run configuration of a v3 agent task, as the framework stores it.

#include "domain/records/agent_v3/types/agent_type.hpp"
#include "domain/records/agent_v3/types/core_memory_type.hpp"
#include "domain/agent_v3/types/gen_task_context.hpp"
#include "framework/dyn_data.hpp"

#include "corvo/base/shared_value.hpp"

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace corvo::agent_v3 {

struct V2RunTaskConfig {
    std::string task_id;
    GenTaskContext gen_task_context;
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
    std::optional<std::map<std::string, model::CustomModel>> sub_agent_model_infos;
    bool skip_render_user_prompt = false;
    CoreMemoryType core_memory_type = CoreMemoryType::enabled;

    CORVO_RECORD_MEMBERS_OUT_OF_LINE(V2RunTaskConfig);
};
CORVO_JSON_RECORD(V2RunTaskConfig, (),
                  (task_id, gen_task_context, agent_type, original_user_input, max_turns, max_failed_turns,
                   enable_force_explanation, enable_native_function_call, is_enable_invalid_json_hint,
                   enable_parallel_tool_calling, user_message_simplify, use_session_context, custom_tool_list,
                   parent_agent_type, parent_model_name, sub_agent_model_infos, skip_render_user_prompt,
                   core_memory_type))
constexpr json::RecordOptions corvo_json_options(const V2RunTaskConfig*) { return {.null_for_absent = true}; }

// The framework's serializer of a type-erased run configuration holding a V2RunTaskConfig.
std::expected<boost::json::value, std::string> serialize_run_task_config(const framework::DynData& config);

}  // namespace corvo::agent_v3

CORVO_JSON_RECORD_EXTERN(corvo::agent_v3::V2RunTaskConfig);
