#pragma once
// What the IDE is told about one tool call whenever it changes: the call's record as the agent
// keeps it, with the agent that made it and the run-policy bookkeeping.

#include "framework/core/shared_json.hpp"
#include "framework/core/shared_text.hpp"
#include "framework/core/tool_call_state.hpp"

#include "corvo/base/json_codec.hpp"

#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <vector>

namespace corvo::framework::core {

struct ToolcallUpdateEvent {
    std::string id;
    std::string name;
    std::optional<std::string> agent_id;
    std::optional<std::string> agent_display_name;
    std::optional<std::string> agent_run_id;
    std::optional<std::string> sub_agent_call_description;
    // Shared with the sender, who may send the same text again and again as it grows.
    std::optional<SharedText> thought;
    std::optional<std::string> reasoning_content;
    std::optional<std::string> plan_type;
    // Shared with the sender, who may send the same arguments again and again with a growing text.
    SharedJson params;
    ToolCallState state = ToolCallPhase::PendingConfirmation;
    std::optional<boost::json::value> meta;
    bool need_confirm = false;
    std::string model_toolcall_id;
    std::optional<std::string> run_mode;
    std::optional<std::vector<std::string>> running_command_list;
    std::optional<std::string> block_level;
    std::optional<std::vector<std::string>> block_command_list;
    std::optional<bool> hide;
    std::optional<std::string> run_mode_version;
    std::optional<std::string> sandbox_status;
    std::optional<std::string> sandbox_recovery_type;
    std::optional<std::string> sandbox_config_command;
    std::optional<std::vector<std::string>> hit_red_list;
    std::optional<std::vector<std::string>> hit_black_list;
    std::optional<std::string> now_run_mode;

    bool operator==(const ToolcallUpdateEvent&) const = default;

    CORVO_RECORD_MEMBERS_OUT_OF_LINE(ToolcallUpdateEvent);
};
CORVO_JSON_RECORD(ToolcallUpdateEvent, (),
                  (id, name, agent_id, agent_display_name, agent_run_id, sub_agent_call_description, thought,
                   reasoning_content, plan_type, params, state, meta, need_confirm, model_toolcall_id, run_mode,
                   running_command_list, block_level, block_command_list, hide, run_mode_version, sandbox_status,
                   sandbox_recovery_type, sandbox_config_command, hit_red_list, hit_black_list, now_run_mode))
constexpr json::RecordOptions corvo_json_options(const ToolcallUpdateEvent*) { return {.null_for_absent = true}; }

}  // namespace corvo::framework::core

CORVO_JSON_RECORD_EXTERN(corvo::framework::core::ToolcallUpdateEvent);
