#pragma once
// The raw prompt meta: what went into a raw model call's prompt, sent as JSON text in the
// request's extra_info so that the back end can render the system prompt. Every key is always
// written, an absent value as null, except inside ContextResolverServerContext, which holds only
// the keys that have values.

#include "corvo/base/json_codec.hpp"
#include "domain/records/agent_v3/types/agent_type.hpp"
#include "domain/records/chat/session_reply_records.hpp"
#include "domain/records/memory/background_commands.hpp"
#include "domain/records/model/custom_model.hpp"
#include "domain/model/service/llm_call_from.hpp"
#include "infrastructure/protocol/request_records.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace corvo::model {

inline constexpr json::RecordOptions meta_written_with_nulls{.null_for_absent = true};

struct RawMetaForPromptCommands {
    std::vector<std::string> available_cmds;
    std::vector<std::string> blacklist_cmds;
};
CORVO_JSON_RECORD(RawMetaForPromptCommands, (), (available_cmds, blacklist_cmds))

struct ContextResolverServerContext {
    std::optional<std::string> commit_id;
    std::optional<std::string> selected_code;
    std::optional<std::string> file_path;
    std::optional<std::string> language;
    std::optional<std::string> comment_style;
    std::optional<std::string> locale;
    std::optional<std::string> language_settings;
    std::optional<std::string> input;
    std::optional<std::string> channel;
    std::optional<std::uint64_t> version_code;
    std::optional<bool> is_inline_chat;
    std::optional<bool> is_web_search;
    std::optional<bool> is_selection;
    std::optional<bool> is_command;
    std::optional<std::string> raw_input;
    std::optional<std::string> brand;
    std::optional<std::string> current_filename;
    std::optional<std::string> doc_type;
    std::optional<std::string> identifier;
    std::optional<bool> is_line_comment;
    std::optional<bool> is_select_code_before_chat;
    std::optional<std::int64_t> last_select_time;
    std::optional<std::string> last_turn_session;
    std::optional<bool> hash_workspace;
    std::optional<std::uint64_t> hash_file;
    std::optional<std::uint64_t> hash_code;
    std::optional<std::uint64_t> hash_folder;
    std::optional<bool> use_filepath;
    std::optional<std::string> current_time;
    std::optional<bool> badge_clickable;
    std::optional<std::string> workspace_path;
    std::optional<std::string> workspace_folder;
    std::optional<std::string> workspace_folders;
    std::optional<std::string> system_type;
    std::optional<std::string> workspace_rule;
    std::optional<std::string> global_rule;
    std::optional<std::string> home_dir;
    std::optional<std::string> unique_user_id;
    std::optional<std::string> workspace_id;
    std::optional<std::string> user_data_dir;
    std::optional<std::string> refactor_mode;
    std::optional<std::string> refactor_custom_preference;
};
CORVO_JSON_RECORD(ContextResolverServerContext, (),
                  (commit_id, selected_code, file_path, language, comment_style, locale, language_settings, input,
                   channel, version_code, is_inline_chat, is_web_search, is_selection, is_command, raw_input, brand,
                   current_filename, doc_type, identifier, is_line_comment, is_select_code_before_chat,
                   last_select_time, last_turn_session, hash_workspace, hash_file, hash_code, hash_folder,
                   use_filepath, current_time, badge_clickable, workspace_path, workspace_folder, workspace_folders,
                   system_type, workspace_rule, global_rule, home_dir, unique_user_id, workspace_id, user_data_dir,
                   refactor_mode, refactor_custom_preference))

struct RawMetaForPromptEnvContexts {
    std::optional<std::string> locale;
    std::optional<std::string> system_type;
    std::optional<std::string> workspace_path;
    std::optional<ContextResolverServerContext> language;
};
CORVO_JSON_RECORD(RawMetaForPromptEnvContexts, (), (locale, system_type, workspace_path, language))
constexpr json::RecordOptions corvo_json_options(const RawMetaForPromptEnvContexts*) { return meta_written_with_nulls; }

struct RawMetaForPromptTerminals {
    std::optional<std::string> terminal_shell_type;
    std::optional<bool> has_terminal_info;
    std::optional<std::uint32_t> max_terminals_count;
    std::optional<std::uint64_t> available_terminals_count;
    std::optional<std::vector<protocol::TerminalInfoItem>> terminals;
    std::optional<bool> enable_terminal_tool;
};
CORVO_JSON_RECORD(RawMetaForPromptTerminals, (),
                  (terminal_shell_type, has_terminal_info, max_terminals_count, available_terminals_count, terminals,
                   enable_terminal_tool))
constexpr json::RecordOptions corvo_json_options(const RawMetaForPromptTerminals*) { return meta_written_with_nulls; }

struct RawMetaForPromptProjectMemento {
    std::optional<std::string> content;
    std::optional<std::string> cut;
    std::optional<std::string> cut_length;
    std::optional<std::string> original_length;
    std::optional<bool> shallow_memento_enabled;
    std::optional<bool> should_condense_shallow_memento;
    std::optional<bool> diagnostic_mode_activated;
};
CORVO_JSON_RECORD(RawMetaForPromptProjectMemento, (),
                  (content, cut, cut_length, original_length, shallow_memento_enabled,
                   should_condense_shallow_memento, diagnostic_mode_activated))
constexpr json::RecordOptions corvo_json_options(const RawMetaForPromptProjectMemento*) {
    return meta_written_with_nulls;
}

struct RawMetaForPromptRules {
    std::optional<std::string> user_rules;
    std::optional<std::string> project_rules;
};
CORVO_JSON_RECORD(RawMetaForPromptRules, (), (user_rules, project_rules))
constexpr json::RecordOptions corvo_json_options(const RawMetaForPromptRules*) { return meta_written_with_nulls; }

struct RawMetaForPromptSessionIds {
    std::string session_id;
    std::int64_t created_timestamp = 0;
};
CORVO_JSON_RECORD(RawMetaForPromptSessionIds, (), (session_id, created_timestamp))

struct RawMetaForPromptRecalledContexts {
    std::optional<RawMetaForPromptProjectMemento> project_memento;
    std::optional<std::vector<memory::MemoryCommandInfo>> background_commands;
    std::optional<RawMetaForPromptRules> rules;
    std::optional<std::vector<RawMetaForPromptSessionIds>> visible_session_ids;
};
CORVO_JSON_RECORD(RawMetaForPromptRecalledContexts, (),
                  (project_memento, background_commands, rules, visible_session_ids))
constexpr json::RecordOptions corvo_json_options(const RawMetaForPromptRecalledContexts*) {
    return meta_written_with_nulls;
}

struct RawTodoListMeta {
    bool enabled = false;
    bool empty = false;
    bool cleared = false;
    std::optional<chat::TodoList> todo_list;
};
CORVO_JSON_RECORD(RawTodoListMeta, (), (enabled, empty, cleared, todo_list))
constexpr json::RecordOptions corvo_json_options(const RawTodoListMeta*) { return meta_written_with_nulls; }

struct RawVondContextMeta {
    bool is_vond_mode = false;
    bool is_first_message_in_session = false;
    bool plan_mode_triggered = false;
    bool is_init_command = false;
    bool is_compact_command = false;
    bool is_sub_agent = false;
    std::optional<std::string> run_agent_id;
    std::optional<std::string> parent_agent_instruction;
    std::optional<std::string> custom_agent_prompt;
    std::string agent_id;
};
CORVO_JSON_RECORD(RawVondContextMeta, (),
                  (is_vond_mode, is_first_message_in_session, plan_mode_triggered, is_init_command,
                   is_compact_command, is_sub_agent, run_agent_id, parent_agent_instruction, custom_agent_prompt,
                   agent_id))
constexpr json::RecordOptions corvo_json_options(const RawVondContextMeta*) { return meta_written_with_nulls; }

// A purpose written by its raw-meta name ("ChatInlineChat", "UtilsRefactor", ...).
struct MetaUsage {
    LLMCallFrom value = LLMCallFrom::chat;
};
// A smart-selection code written "manual" (0), "auto" (1) or "max" (2); any other code is null.
struct MetaSmartSelectionMode {
    std::uint8_t code = 3;
};

struct RawMetaForPrompt {
    std::optional<agent_v3::AgentType> agent_type;
    std::optional<MetaUsage> usage;
    std::optional<std::string> user_input;
    std::optional<std::string> custom_agent_prompt;
    std::optional<MetaSmartSelectionMode> model_smart_selection_mode;
    std::optional<std::string> finish_tool_name;
    std::optional<RawMetaForPromptCommands> commands;
    std::optional<boost::json::value> resolved_contexts;  // the prompt context record, written as given
    std::optional<RawMetaForPromptEnvContexts> env_contexts;
    std::optional<RawMetaForPromptTerminals> terminals;
    std::optional<RawMetaForPromptRecalledContexts> recalled_contexts;
    std::optional<RawTodoListMeta> todo_list_context;
    std::optional<RawVondContextMeta> vond_context;
};
CORVO_JSON_RECORD(RawMetaForPrompt, (),
                  (agent_type, usage, user_input, custom_agent_prompt, model_smart_selection_mode, finish_tool_name,
                   commands, resolved_contexts, env_contexts, terminals, recalled_contexts, todo_list_context,
                   vond_context))
constexpr json::RecordOptions corvo_json_options(const RawMetaForPrompt*) { return meta_written_with_nulls; }

// Compact JSON text of the record; an error only when the text cannot be made.
std::expected<std::string, std::string> serialize_raw_meta_for_prompt(const RawMetaForPrompt& meta);

}  // namespace corvo::model

namespace corvo::json {

template <>
struct Codec<model::MetaUsage> {
    static bj::value encode(const model::MetaUsage& u) { return bj::value(model::llm_call_from_meta_name(u.value)); }
};

template <>
struct Codec<model::MetaSmartSelectionMode> {
    static bj::value encode(const model::MetaSmartSelectionMode& m) {
        switch (m.code) {
            case 0: return bj::value("manual");
            case 1: return bj::value("auto");
            case 2: return bj::value("max");
            default: return nullptr;
        }
    }
};

}  // namespace corvo::json

CORVO_JSON_RECORD_EXTERN(corvo::model::RawMetaForPromptCommands);
CORVO_JSON_RECORD_EXTERN(corvo::model::ContextResolverServerContext);
CORVO_JSON_RECORD_EXTERN(corvo::model::RawMetaForPromptEnvContexts);
CORVO_JSON_RECORD_EXTERN(corvo::model::RawMetaForPromptTerminals);
CORVO_JSON_RECORD_EXTERN(corvo::model::RawMetaForPromptProjectMemento);
CORVO_JSON_RECORD_EXTERN(corvo::model::RawMetaForPromptRules);
CORVO_JSON_RECORD_EXTERN(corvo::model::RawMetaForPromptSessionIds);
CORVO_JSON_RECORD_EXTERN(corvo::model::RawMetaForPromptRecalledContexts);
CORVO_JSON_RECORD_EXTERN(corvo::model::RawTodoListMeta);
CORVO_JSON_RECORD_EXTERN(corvo::model::RawVondContextMeta);
