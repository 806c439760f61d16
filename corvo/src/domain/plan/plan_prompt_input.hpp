#pragma once
// The plan prompt input of a turn: the values the plan prompt's variables are made from, named
// after them. The render service builds it from the turn; this is its default and the switch that
// decides the user-message simplification.

#include "domain/plan/plan_context.hpp"
#include "domain/records/agent_v3/types/agent_type.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace corvo::plan {

struct PlanPromptInput {
    std::string agent_name = "Builder";
    agent_v3::AgentType agent_type = agent_v3::AgentType::builder;
    std::string system_type = "linux";
    std::string locale = "en-US";
    std::string finish_tool_name = "finish";
    std::string available_commands;
    std::string blacklist_commands;
    std::string actived_environments;
    std::string supported_environments;
    bool init_env_enabled = false;
    std::string memory_info;
    std::string project_memento;
    std::optional<std::string> workspace_context;
    bool enable_todo_list = false;
    bool empty_todo_list = false;
    bool is_user_clear_todo_list = false;
    bool is_not_updated_todo_list_recently = false;
    bool native_function_call = false;
    bool enable_parallel_tool_calling = false;
    bool user_message_simplify = false;
    std::optional<bool> plan_mode_triggered;
    // Set by the client-rendered loop for one step.
    std::optional<std::uint64_t> left_turns;
    bool extra_turns_granted = false;
};

// Every field at its default; the command blacklist is the plan's deny list joined with ", ".
PlanPromptInput default_plan_prompt_input();

// Off in a decoupled turn; on when VEMO_ENABLE_USER_MESSAGE_SIMPLIFY is on; else the model's
// `v2_user_message_simplify`, off without an extra configuration.
bool is_user_message_simplify_enabled(const PlanContext& plan_context, bool decouple_enabled);

}  // namespace corvo::plan
