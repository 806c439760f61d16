#pragma once
// The typed prompt variables of one plan step: 97 fixed keys (texts, flags and counts), built from
// the step's map of texts and written as compact JSON for the agent server, every key in its fixed
// order and an absent value as null. Map keys that are not among them are dropped.
//
// The record has more members than the described-record codec can list, so its table below drives
// both the conversion from the map and the JSON text.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>

namespace corvo::context_enricher {

// X(kind, name) for every key in its JSON order; kind is TEXT, FLAG or NUMBER.
#define CORVO_RENDER_VARIABLES(X) \
    X(TEXT, agent_name) \
    X(TEXT, agent_type) \
    X(FLAG, enable_parallel_tool_calling) \
    X(FLAG, is_in_chat_mode) \
    X(FLAG, is_in_plan_v2) \
    X(TEXT, finish_tool_name) \
    X(FLAG, response_can_be_text) \
    X(FLAG, native_function_call) \
    X(FLAG, is_auto_mode) \
    X(TEXT, powered_by) \
    X(TEXT, date) \
    X(FLAG, is_vond_mode) \
    X(TEXT, workspace_folder) \
    X(TEXT, workspace_folders) \
    X(TEXT, workspace_rule) \
    X(TEXT, global_rule) \
    X(NUMBER, left_turns) \
    X(TEXT, text_to_image_url) \
    X(FLAG, enable_multi_agent_reader) \
    X(TEXT, sub_agents) \
    X(TEXT, parent_agent_instruction) \
    X(TEXT, user_auto_run_prompt) \
    X(TEXT, custom_agent_prompt) \
    X(TEXT, is_use_npmmirror) \
    X(TEXT, system_type) \
    X(TEXT, locale) \
    X(TEXT, environment_context) \
    X(TEXT, language_settings) \
    X(TEXT, available_commands) \
    X(TEXT, blacklist_commands) \
    X(TEXT, actived_environments) \
    X(TEXT, supported_environments) \
    X(TEXT, init_env_enabled) \
    X(FLAG, has_terminal_info) \
    X(NUMBER, max_terminals_count) \
    X(NUMBER, available_terminals_count) \
    X(TEXT, available_terminals) \
    X(TEXT, terminal_shell_type) \
    X(TEXT, project_memento) \
    X(NUMBER, project_memento_cut_length) \
    X(NUMBER, project_memento_origin_length) \
    X(FLAG, project_memento_cut) \
    X(TEXT, refresh_project_memento_mode) \
    X(FLAG, shallow_memento_enabled) \
    X(TEXT, memory_info) \
    X(TEXT, project_chat_memory_folder) \
    X(TEXT, chat_memory_folder) \
    X(TEXT, project_id_for_chat_memory) \
    X(FLAG, enable_chat_memory_with_history) \
    X(FLAG, core_memory_enabled) \
    X(TEXT, core_memories) \
    X(FLAG, enable_todo_list) \
    X(FLAG, empty_todo_list) \
    X(FLAG, is_user_clear_todo_list) \
    X(FLAG, is_not_updated_todo_list_recently) \
    X(TEXT, current_time) \
    X(TEXT, current_filename) \
    X(TEXT, brand) \
    X(TEXT, mask_brand) \
    X(FLAG, hash_workspace) \
    X(NUMBER, hash_code) \
    X(NUMBER, hash_file) \
    X(NUMBER, hash_folder) \
    X(FLAG, is_command) \
    X(TEXT, identifier) \
    X(FLAG, is_inline_chat) \
    X(FLAG, badge_clickable) \
    X(TEXT, workspace_path) \
    X(TEXT, file_path) \
    X(FLAG, is_workspace_folder_changed) \
    X(FLAG, is_worktree) \
    X(TEXT, home_dir) \
    X(TEXT, unique_user_id) \
    X(TEXT, workspace_id) \
    X(TEXT, user_data_dir) \
    X(TEXT, refactor_mode) \
    X(TEXT, refactor_custom_preference) \
    X(FLAG, enable_terminal_tool) \
    X(FLAG, enable_plan_mode) \
    X(TEXT, language) \
    X(FLAG, user_message_simplify) \
    X(FLAG, use_session_context) \
    X(FLAG, disable_prompt_selected_code) \
    X(TEXT, selected_code) \
    X(TEXT, channel) \
    X(TEXT, comment_style) \
    X(FLAG, is_line_comment) \
    X(TEXT, raw_input) \
    X(TEXT, input) \
    X(TEXT, doc_type) \
    X(TEXT, wiki_repo_meta_info) \
    X(TEXT, wiki_repo_id) \
    X(TEXT, wiki_commit_id) \
    X(TEXT, wiki_session_id) \
    X(TEXT, current_commit_id) \
    X(TEXT, diff_file_list) \
    X(TEXT, diff_patch_path)

#define CORVO_RV_TYPE_TEXT std::string
#define CORVO_RV_TYPE_FLAG bool
#define CORVO_RV_TYPE_NUMBER std::uint64_t

struct RenderVariables {
#define CORVO_RV_MEMBER(kind, name) std::optional<CORVO_RV_TYPE_##kind> name;
    CORVO_RENDER_VARIABLES(CORVO_RV_MEMBER)
#undef CORVO_RV_MEMBER
    bool operator==(const RenderVariables&) const = default;
};

inline constexpr std::size_t render_variable_count = 97;

// Texts are copied as they are (also empty ones); a flag is "true" or "false" exactly; a number is
// an optional "+" then decimal digits within 64 bits. Anything else, and a missing key, is absent.
RenderVariables render_variables_from_map(const std::map<std::string, std::string>& variables);

// Compact JSON with all 97 keys; fails only when the text cannot be built.
std::expected<std::string, std::string> render_variables_to_json(const RenderVariables& variables);

}  // namespace corvo::context_enricher
