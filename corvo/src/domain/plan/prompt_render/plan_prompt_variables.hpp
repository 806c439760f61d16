#pragma once
// The plan prompt's inputs for one turn (`PlanPromptContext`) and the text variables the plan
// templates read, made from them (`fill_plan_prompt_variables`). Every variable is a text:
// booleans are "true" or "false", numbers decimal; several flags are only present when they hold.
// A freshly constructed context is the default every turn starts from.

#include "domain/plan/plan_context.hpp"
#include "domain/prompt/prompt_template_keys.hpp"
#include "domain/records/agent_v3/types/agent_type.hpp"
#include "domain/records/chat/agent_context.hpp"
#include "domain/records/chat/chat_message_part.hpp"
#include "domain/records/context/render_context_records.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvo::plan::prompt_render {

// The templates' scene is the template family; the project names it a prompt kind.
using PromptTemplateScene = prompt::PromptTemplateKind;

// The built-in blocked commands joined by ", ", each once.
std::string default_blacklist_commands_text();

struct PlanPromptContext {
    std::optional<std::uint64_t> left_turns;
    std::string render_id;
    std::vector<std::string> workspace_folders;
    std::string agent_name = "Builder";
    std::string user_message_text;
    context::Context render_context;
    // Commands run on the user's machine, which is where the host runs.
    std::string system_type = "linux";
    std::string locale = "en-US";
    std::string tool_list;
    std::string available_tool_names;
    std::string available_commands;
    std::string blacklist_commands = default_blacklist_commands_text();
    std::string actived_environments;
    std::string supported_environments;
    bool init_env_enabled = false;
    std::string project_memento;
    std::uint32_t project_memento_cut_length = 0;
    std::uint32_t project_memento_origin_length = 0;
    bool project_memento_cut = false;
    bool shallow_memento_enabled = false;
    bool refresh_project_memento_mode = false;
    std::string memory_info;
    std::vector<chat::StandardChatMessagePart> image_parts;
    std::string response_schema;
    std::string finish_tool_name = "finish";
    std::optional<std::string> mcp_server_list;
    std::optional<std::string> mcp_server_name_list;
    std::optional<std::vector<boost::json::value>> carried_records;
    std::optional<std::string> user_auto_run_prompt;
    // The workspace rule text, then the global one.
    std::optional<std::pair<std::string, std::string>> rules;
    std::optional<std::string> custom_agent_prompt;
    std::optional<std::string> sub_agents;
    std::optional<std::string> parent_agent_instruction;
    std::optional<std::string> environment_context;
    std::optional<std::string> workspace_context;
    std::optional<std::pair<std::uint64_t, bool>> render_limit;
    std::map<std::string, std::string> language_settings;
    bool enable_todo_list = false;
    bool empty_todo_list = false;
    bool is_user_clear_todo_list = false;
    bool is_not_updated_todo_list_recently = false;
    bool diagnostic_mode_activated = false;
    bool native_function_call = false;
    bool enable_parallel_tool_calling = false;
    bool user_message_simplify = false;
    bool enable_multi_agent_reader = false;
    bool disable_prompt_selected_code = false;
    bool use_session_context = false;
    bool decoupled = false;
    std::optional<bool> plan_mode_triggered;
    agent_v3::AgentType agent_type = agent_v3::AgentType::builder;
    // Set by the client-rendered loop for one step, beside `left_turns`.
    bool extra_turns_granted = false;
};

struct PlanPromptVariables {
    std::map<std::string, std::string> variables;
    // A text part with the user's message text, then the image parts in order.
    std::vector<chat::StandardChatMessagePart> user_content;
    std::vector<std::string> raw_variable_names;
    std::optional<PromptTemplateScene> scene;
    std::optional<std::pair<std::uint64_t, bool>> render_limit;
    context::Context render_context;
    std::optional<std::vector<boost::json::value>> carried_records;
};

// Reader and the UI builder kinds have their own template family; every other agent plans with
// the plan_v2 family.
PromptTemplateScene plan_prompt_scene(agent_v3::AgentType type);

// An absent scene reads as this code, for which there are no local templates.
inline constexpr std::uint8_t absent_scene_code = 15;

// Off in a decoupled turn; on when VEMO_ENABLE_USER_MESSAGE_SIMPLIFY is on; else the model's
// `v2_user_message_simplify`, off without an extra configuration.
bool is_user_message_simplify_enabled(const PlanContext& plan_context, bool decouple_enabled);

PlanPromptVariables fill_plan_prompt_variables(PlanPromptContext context, const chat::AgentContext& agent_context,
                                               agent_v3::AgentType agent_type);

}  // namespace corvo::plan::prompt_render
