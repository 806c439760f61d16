#pragma once
// Argument and reply records of the IDE commands the bridge sends, with the JSON keys the IDE
// uses. Arguments are written in field order with absent members left out.

#include "corvo/base/json_codec.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvo::ide_command {

inline constexpr std::string_view cmd_get_abtest_config_by_key = "kesto.event.getABTestConfigByKey";
inline constexpr std::string_view cmd_get_dynamic_config = "kesto.common.getDynamicConfig";
inline constexpr std::string_view cmd_get_app_privacy_mode = "kesto.common.commands.getAppPrivacyMode";
inline constexpr std::string_view cmd_sql_log_enable = "kesto.ai.agent.sql.log.enable";
inline constexpr std::string_view cmd_get_product_data_folder_path = "kesto.common.commands.getProductDataFolderPath";
inline constexpr std::string_view cmd_get_configuration_value = "kesto.common.commands.tooling.getConfigurationValue";
inline constexpr std::string_view cmd_delete_file = "kesto.common.commands.tooling.deleteFile";
inline constexpr std::string_view cmd_write_file = "kesto.common.commands.tooling.writeFile";
inline constexpr std::string_view cmd_create_file = "kesto.common.commands.tooling.createFile";
inline constexpr std::string_view cmd_list_folder = "kesto.common.commands.tooling.listFolder";
inline constexpr std::string_view cmd_file_search = "kesto.common.commands.tooling.fileSearch";
inline constexpr std::string_view cmd_search_global = "kesto.common.commands.tooling.searchGlobal";
inline constexpr std::string_view cmd_read_file = "kesto.common.commands.tooling.readFile";
inline constexpr std::string_view cmd_batch_read_files = "kesto.common.commands.tooling.batchReadFiles";
inline constexpr std::string_view cmd_file_diff_count = "kesto.common.commands.tooling.fileDiffCount";
inline constexpr std::string_view cmd_file_path_sensitive = "kesto.common.commands.tooling.filePathSensitiveOrNot";
inline constexpr std::string_view cmd_get_document_by_uri = "kesto.common.commands.tooling.getDocumentByUri";
inline constexpr std::string_view cmd_get_rules_details = "kesto.common.commands.tooling.getRulesDetails";
inline constexpr std::string_view cmd_get_auto_run_config = "kesto.common.commands.tooling.getAutoRunConfig";
inline constexpr std::string_view cmd_get_sandbox_cli_path = "kesto.common.commands.tooling.getSandboxCliPath";
inline constexpr std::string_view cmd_check_run_command_status = "kesto.common.commands.tooling.checkRunCommandStatus";
inline constexpr std::string_view cmd_kill_terminal_running_command =
    "kesto.common.commands.tooling.killTerminalRunningCommand";
inline constexpr std::string_view cmd_apply_chat_snapshot_patch = "kesto.common.commands.tooling.applyChatSnapshotPatch";
inline constexpr std::string_view cmd_run_command_in_terminal = "kesto.common.commands.tooling.runCommandInTerminal";
inline constexpr std::string_view cmd_browser_use_tool = "kesto.common.commands.tooling.browserUseTool";
inline constexpr std::string_view cmd_run_agent_extension = "kesto.common.commands.tooling.runAgentExtension";
inline constexpr std::string_view cmd_llm_get_config = "kesto.extended.integrations.llm.getConfig";
inline constexpr std::string_view cmd_initialize_runtime_environment =
    "kesto.common.commands.tooling.initializeRuntimeEnvironment";
inline constexpr std::string_view cmd_check_runtime_env_status =
    "kesto.common.commands.tooling.checkRuntimeEnvInitializeStatus";
inline constexpr std::string_view cmd_deploy_to_remote = "kesto.common.commands.tooling.deployToRemote";
inline constexpr std::string_view cmd_supabase_get_project = "kesto.extended.integrations.supabase.getProject";
inline constexpr std::string_view cmd_get_stripe_config = "kesto.common.commands.tooling.getStripeConfig";
inline constexpr std::string_view cmd_open_preview = "kesto.common.commands.tooling.openPreview";
inline constexpr std::string_view cmd_get_preview_log = "kesto.common.commands.tooling.getPreviewLog";

// ---- the privacy mode ----

// Written "on", "off", "unknown"; read from the name or {"on": null}. Logged On, Off, Unknown.
enum class AppPrivacyMode { on, off, unknown };
BOOST_DESCRIBE_ENUM(AppPrivacyMode, on, off, unknown)
std::string_view privacy_mode_log_text(AppPrivacyMode mode);

// ---- A/B configuration ----

enum class ABTestKey {
    shallow_memento,
    core_memory,
    code_review_skill,
    debugger_skill,
    ui_code_design_skill,
    generate_mini_app_skill,
    knowledges_skill,
    insights_skill,
};
// "shallow_memento", "core_memory", "vemo_code_review_skill", ..., "vemo_ui_code_design" (no
// "_skill" ending), ...
std::string_view abtest_key_text(ABTestKey key);

// The skill flags: "enable", "defaultInUse"; a missing flag is false.
#define CORVO_ABTEST_SKILL_RECORD(Name)                                                       \
    struct Name {                                                                             \
        bool enable = false;                                                                  \
        bool default_in_use = false;                                                          \
        friend bool operator==(const Name&, const Name&) = default;                           \
    };                                                                                        \
    CORVO_JSON_RECORD(Name, (), (enable, default_in_use))                                     \
    constexpr json::RecordOptions corvo_json_options(const Name*) {                           \
        return {.naming = json::Naming::camel_case, .defaulted = abtest_flag_members};        \
    }

inline constexpr std::string_view abtest_flag_members[] = {"enable", "default_in_use", "enabled",
                                                           "vond_builder_enabled"};

CORVO_ABTEST_SKILL_RECORD(ABTestVemoCodeReviewSkill)
CORVO_ABTEST_SKILL_RECORD(ABTestVemoDebuggerSkill)
CORVO_ABTEST_SKILL_RECORD(ABTestVemoUiCodeDesignSkill)
CORVO_ABTEST_SKILL_RECORD(ABTestVemoGenerateMiniAppSkill)
CORVO_ABTEST_SKILL_RECORD(ABTestVemoKnowledgesSkill)
CORVO_ABTEST_SKILL_RECORD(ABTestVemoInsightsSkill)
#undef CORVO_ABTEST_SKILL_RECORD

struct ABTestShallowMemento {
    bool enabled = false;
    bool vond_builder_enabled = false;
    friend bool operator==(const ABTestShallowMemento&, const ABTestShallowMemento&) = default;
};
CORVO_JSON_RECORD(ABTestShallowMemento, (), (enabled, vond_builder_enabled))
constexpr json::RecordOptions corvo_json_options(const ABTestShallowMemento*) {
    return {.defaulted = abtest_flag_members};
}

// The arguments of the A/B query: "key" then "defaultValue", the flag record with its defaults.
template <class Flags>
struct ABTestCommandArgs {
    std::string key;
    Flags default_value{};
};

// ---- configuration and files ----

struct GetConfigurationValueCommandParams {
    std::string key;
};
CORVO_JSON_RECORD(GetConfigurationValueCommandParams, (), (key))

struct WriteFileParams {
    std::string file_path;
    std::optional<std::string> rename_file_path;
    std::optional<std::string> content;
    std::optional<bool> force_save;
};
CORVO_JSON_RECORD(WriteFileParams, (), (file_path, rename_file_path, content, force_save))
constexpr json::RecordOptions corvo_json_options(const WriteFileParams*) { return {.naming = json::Naming::camel_case}; }

// "excludePattern" is sent only with a pattern.
struct ListFolderParams {
    std::string path;
    std::optional<std::string> exclude_pattern;
    std::uint64_t max_depth = 0;
    std::uint64_t max_results = 0;
    bool use_cache = false;
};
CORVO_JSON_RECORD(ListFolderParams, (), (path, exclude_pattern, max_depth, max_results, use_cache))
constexpr json::RecordOptions corvo_json_options(const ListFolderParams*) { return {.naming = json::Naming::camel_case}; }

struct ListItem {
    std::string path;
    bool is_file = false;
    bool is_directory = false;
    std::uint64_t mtime = 0;
    std::uint64_t ctime = 0;
    std::uint64_t size = 0;
    std::string name;
    std::optional<std::uint64_t> children_count;
    std::optional<std::uint64_t> line_count;
};
CORVO_JSON_RECORD(ListItem, (), (path, is_file, is_directory, mtime, ctime, size, name, children_count, line_count))
constexpr json::RecordOptions corvo_json_options(const ListItem*) { return {.naming = json::Naming::camel_case}; }

// One file of a "fileSearch" reply, as the IDE reports it.
struct FileSearchItem {
    std::string path;
    std::int64_t size = 0;
    std::int64_t mtime = 0;
    std::optional<std::int64_t> line_count;
    bool operator==(const FileSearchItem&) const = default;
};
CORVO_JSON_RECORD(FileSearchItem, (), (path, size, mtime, line_count))
constexpr json::RecordOptions corvo_json_options(const FileSearchItem*) { return {.naming = json::Naming::camel_case}; }

// The matches of one file in a "searchGlobal" reply.
struct SearchGlobalResultMatchesLine {
    std::uint64_t line_number = 0;
    std::string content;
};
CORVO_JSON_RECORD(SearchGlobalResultMatchesLine, (), (line_number, content))
constexpr json::RecordOptions corvo_json_options(const SearchGlobalResultMatchesLine*) {
    return {.naming = json::Naming::camel_case};
}

struct SearchGlobalResultMatches {
    std::string file_path;
    std::vector<SearchGlobalResultMatchesLine> lines;
};
CORVO_JSON_RECORD(SearchGlobalResultMatches, (), (file_path, lines))
constexpr json::RecordOptions corvo_json_options(const SearchGlobalResultMatches*) {
    return {.naming = json::Naming::camel_case};
}

// The arguments of "searchGlobal".
struct SearchGlobalParams {
    std::string query;
    std::string search_type = "regex";
    std::string workspace_path;
    std::uint64_t timeout = 60000;
};
CORVO_JSON_RECORD(SearchGlobalParams, (), (query, search_type, workspace_path, timeout))
constexpr json::RecordOptions corvo_json_options(const SearchGlobalParams*) { return {.naming = json::Naming::camel_case}; }

struct ViewFileParam {
    std::string file_path;
};
CORVO_JSON_RECORD(ViewFileParam, (), (file_path))
constexpr json::RecordOptions corvo_json_options(const ViewFileParam*) { return {.naming = json::Naming::camel_case}; }

// The IDE's detailed answer for one file: `content` is the editor's text when `from_editor`, and
// `encoding` the IDE's label of the file's encoding on disk.
struct ViewFileV2Result {
    std::string content;
    bool from_editor = false;
    std::string encoding;
    bool dirty = false;
    bool exist = false;
};
CORVO_JSON_RECORD(ViewFileV2Result, (), (content, from_editor, encoding, dirty, exist))
constexpr json::RecordOptions corvo_json_options(const ViewFileV2Result*) { return {.naming = json::Naming::camel_case}; }

// The reply of "readFile": the file's text itself, or the detailed answer; a JSON string is the
// text, anything else is tried as the detailed answer. Default: the empty text.
struct ViewFileResult {
    std::variant<std::string, ViewFileV2Result> form;
};

struct FilePathSensitive {
    bool sensitive = false;
};
CORVO_JSON_RECORD(FilePathSensitive, (), (sensitive))

struct FileDiffParams {
    std::string new_content;
    std::string old_content;
};
CORVO_JSON_RECORD(FileDiffParams, (), (new_content, old_content))
constexpr json::RecordOptions corvo_json_options(const FileDiffParams*) { return {.naming = json::Naming::camel_case}; }

struct FileDiffResult {
    std::int64_t insert_line_count = 0;
    std::int64_t delete_line_count = 0;
};
CORVO_JSON_RECORD(FileDiffResult, (), (insert_line_count, delete_line_count))
constexpr json::RecordOptions corvo_json_options(const FileDiffResult*) { return {.naming = json::Naming::camel_case}; }

struct GetDocumentByUriParams {
    std::string file_path;
};
CORVO_JSON_RECORD(GetDocumentByUriParams, (), (file_path))
constexpr json::RecordOptions corvo_json_options(const GetDocumentByUriParams*) {
    return {.naming = json::Naming::camel_case};
}

struct GetDocumentByUriResponse {
    std::string text;
    std::string language_id;
};
CORVO_JSON_RECORD(GetDocumentByUriResponse, (), (text, language_id))
constexpr json::RecordOptions corvo_json_options(const GetDocumentByUriResponse*) {
    return {.naming = json::Naming::camel_case};
}

struct GetRulesDetailsParams {
    std::string scope;
    std::optional<std::vector<std::string>> file_paths;
    std::optional<std::string> target_file_path;
    std::optional<std::vector<std::string>> target_file_paths;
};
CORVO_JSON_RECORD(GetRulesDetailsParams, (), (scope, file_paths, target_file_path, target_file_paths))
constexpr json::RecordOptions corvo_json_options(const GetRulesDetailsParams*) {
    return {.naming = json::Naming::camel_case};
}

// One rule file as the IDE reports it; `metadata` is the rule's front matter, kept as sent.
struct RuleDetail {
    std::string file_path;
    std::string content;
    std::optional<boost::json::value> metadata;
    std::string mode;
    std::optional<std::int64_t> created_time;
    std::optional<std::int64_t> modified_time;
    std::optional<std::string> workspace_folder;
    std::optional<std::string> rule_scope_root;
    std::optional<std::string> rule_source;
};
CORVO_JSON_RECORD(RuleDetail, (),
                  (file_path, content, metadata, mode, created_time, modified_time, workspace_folder, rule_scope_root,
                   rule_source))
constexpr json::RecordOptions corvo_json_options(const RuleDetail*) { return {.naming = json::Naming::camel_case}; }

struct GetRulesDetailsResponse {
    std::vector<RuleDetail> rules;
    bool is_complete = false;
};
CORVO_JSON_RECORD(GetRulesDetailsResponse, (), (rules, is_complete))
constexpr json::RecordOptions corvo_json_options(const GetRulesDetailsResponse*) {
    return {.naming = json::Naming::camel_case};
}

// ---- terminal, browser, agent extensions, model providers ----

struct CheckCommandStatusParams {
    std::string command_id;
    std::uint64_t output_character_count = 0;
    std::string output_priority;
};
CORVO_JSON_RECORD(CheckCommandStatusParams, (), (command_id, output_character_count, output_priority))
constexpr json::RecordOptions corvo_json_options(const CheckCommandStatusParams*) {
    return {.naming = json::Naming::camel_case};
}

struct KillCommandParams {
    std::string command_id;
};
CORVO_JSON_RECORD(KillCommandParams, (), (command_id))
constexpr json::RecordOptions corvo_json_options(const KillCommandParams*) { return {.naming = json::Naming::camel_case}; }

struct RunTerminalParams {
    std::string tool_call_id;
    std::string command;
    std::optional<std::vector<std::string>> args;
    std::optional<std::string> cwd;
    std::optional<std::map<std::string, std::string>> env;
    std::optional<bool> is_shell;
    std::optional<std::string> target_terminal;
    std::optional<boost::json::value> exec_env;
    std::optional<std::string> sandbox_storage_path;
    std::optional<std::string> sandbox_config_name;
    std::optional<std::string> sandbox_log_dir;
    std::optional<bool> blocking;
    std::optional<bool> enable_tool_call_result_file;
    std::optional<std::uint64_t> tool_call_result_file_threshold;
};
CORVO_JSON_RECORD(RunTerminalParams, (),
                  (tool_call_id, command, args, cwd, env, is_shell, target_terminal, exec_env, sandbox_storage_path,
                   sandbox_config_name, sandbox_log_dir, blocking, enable_tool_call_result_file,
                   tool_call_result_file_threshold))
// "targetTerminal" is written as null when absent; the other absent members are left out.
inline constexpr std::string_view run_terminal_params_left_out[] = {
    "args", "cwd", "env", "is_shell", "exec_env", "sandbox_storage_path", "sandbox_config_name", "sandbox_log_dir",
    "blocking", "enable_tool_call_result_file", "tool_call_result_file_threshold"};
constexpr json::RecordOptions corvo_json_options(const RunTerminalParams*) {
    return {.naming = json::Naming::camel_case, .null_for_absent = true, .left_out_when_absent = run_terminal_params_left_out};
}

// The state of a terminal command; written and read by its name.
enum class TerminalCommandStatus { Init, Running, Exited, RunningSkipped, CommandIdNotFound };
BOOST_DESCRIBE_ENUM(TerminalCommandStatus, Init, Running, Exited, RunningSkipped, CommandIdNotFound)
std::string_view terminal_command_status_name(TerminalCommandStatus status);

// A terminal command as the IDE reports it. Every key may be left out: terminal 0, no command id
// and "Init" then; those three do not take null.
struct RunTerminalResult {
    std::uint64_t terminal_id = 0;
    std::string command_id;
    std::optional<std::uint64_t> pid;
    std::optional<std::string> stdout_text;  // "stdout"
    TerminalCommandStatus status = TerminalCommandStatus::Init;
    std::optional<std::int64_t> exit_code;
    std::optional<std::string> terminal_mode;
    std::optional<std::string> terminal_cursor;
    std::optional<std::string> cwd;
    std::optional<std::string> shell_type;
    std::optional<std::string> command;
    std::optional<std::string> sandbox_trace_file;
    std::optional<std::string> tool_call_result_file_path;
    bool operator==(const RunTerminalResult&) const = default;
};
CORVO_JSON_RECORD(RunTerminalResult, (),
                  (terminal_id, command_id, pid, stdout_text, status, exit_code, terminal_mode, terminal_cursor, cwd,
                   shell_type, command, sandbox_trace_file, tool_call_result_file_path))
inline constexpr json::Rename run_terminal_result_renames[] = {{"stdout_text", "stdout"}};
inline constexpr std::string_view run_terminal_result_defaulted[] = {"terminal_id", "command_id", "status"};
constexpr json::RecordOptions corvo_json_options(const RunTerminalResult*) {
    return {.naming = json::Naming::camel_case,
            .renames = run_terminal_result_renames,
            .defaulted = run_terminal_result_defaulted};
}

// "tool" is the browser operation (navigate, click, ...), "args" its own parameter record.
struct BrowserUseToolParams {
    std::string tool;
    boost::json::value args;
};
CORVO_JSON_RECORD(BrowserUseToolParams, (), (tool, args))

struct RunAgentExtensionParams {
    std::string extension_id;
    std::string tool_name;
    boost::json::value args;
};
CORVO_JSON_RECORD(RunAgentExtensionParams, (), (extension_id, tool_name, args))
constexpr json::RecordOptions corvo_json_options(const RunAgentExtensionParams*) {
    return {.naming = json::Naming::camel_case};
}

struct RunAgentExtensionResponseData {
    std::optional<boost::json::value> content;
    std::optional<bool> is_error;
    std::optional<std::string> history_run_mode;
};
CORVO_JSON_RECORD(RunAgentExtensionResponseData, (), (content, is_error, history_run_mode))
constexpr json::RecordOptions corvo_json_options(const RunAgentExtensionResponseData*) {
    return {.naming = json::Naming::camel_case, .null_for_absent = true};
}

// Every member may be absent.
struct RunAgentExtensionResponse {
    std::optional<std::int32_t> code;
    std::optional<RunAgentExtensionResponseData> result;
    std::optional<std::string> message;
};
CORVO_JSON_RECORD(RunAgentExtensionResponse, (), (code, result, message))

// A model provider's key the user configured in the IDE; the key is a secret.
struct LLMConfig {
    std::string provider;
    std::string api_key;
};
CORVO_JSON_RECORD(LLMConfig, (), (provider, api_key))
constexpr json::RecordOptions corvo_json_options(const LLMConfig*) { return {.naming = json::Naming::camel_case}; }

}  // namespace corvo::ide_command

namespace corvo::json {

template <class Flags>
struct Codec<ide_command::ABTestCommandArgs<Flags>> {
    static bj::value encode(const ide_command::ABTestCommandArgs<Flags>& a) {
        bj::object o;
        o["key"] = a.key;
        o["defaultValue"] = Codec<Flags>::encode(a.default_value);
        return o;
    }
};

template <>
struct Codec<ide_command::ViewFileResult> {
    static Result<ide_command::ViewFileResult> decode(const bj::value& v, DecodeContext& ctx);
    static bj::value encode(const ide_command::ViewFileResult& r);
};

}  // namespace corvo::json

CORVO_JSON_RECORD_EXTERN(corvo::ide_command::ABTestShallowMemento);
CORVO_JSON_RECORD_EXTERN(corvo::ide_command::GetConfigurationValueCommandParams);
CORVO_JSON_RECORD_EXTERN(corvo::ide_command::WriteFileParams);
CORVO_JSON_RECORD_EXTERN(corvo::ide_command::ListFolderParams);
CORVO_JSON_RECORD_EXTERN(corvo::ide_command::ListItem);
CORVO_JSON_RECORD_EXTERN(corvo::ide_command::FileSearchItem);
CORVO_JSON_RECORD_EXTERN(corvo::ide_command::SearchGlobalResultMatchesLine);
CORVO_JSON_RECORD_EXTERN(corvo::ide_command::SearchGlobalResultMatches);
CORVO_JSON_RECORD_EXTERN(corvo::ide_command::SearchGlobalParams);
CORVO_JSON_RECORD_EXTERN(corvo::ide_command::ViewFileParam);
CORVO_JSON_RECORD_EXTERN(corvo::ide_command::ViewFileV2Result);
CORVO_JSON_RECORD_EXTERN(corvo::ide_command::FilePathSensitive);
CORVO_JSON_RECORD_EXTERN(corvo::ide_command::FileDiffParams);
CORVO_JSON_RECORD_EXTERN(corvo::ide_command::FileDiffResult);
CORVO_JSON_RECORD_EXTERN(corvo::ide_command::GetDocumentByUriParams);
CORVO_JSON_RECORD_EXTERN(corvo::ide_command::GetDocumentByUriResponse);
CORVO_JSON_RECORD_EXTERN(corvo::ide_command::GetRulesDetailsParams);
CORVO_JSON_RECORD_EXTERN(corvo::ide_command::RuleDetail);
CORVO_JSON_RECORD_EXTERN(corvo::ide_command::GetRulesDetailsResponse);
CORVO_JSON_RECORD_EXTERN(corvo::ide_command::CheckCommandStatusParams);
CORVO_JSON_RECORD_EXTERN(corvo::ide_command::RunTerminalParams);
CORVO_JSON_RECORD_EXTERN(corvo::ide_command::RunTerminalResult);
CORVO_JSON_RECORD_EXTERN(corvo::ide_command::BrowserUseToolParams);
CORVO_JSON_RECORD_EXTERN(corvo::ide_command::RunAgentExtensionParams);
CORVO_JSON_RECORD_EXTERN(corvo::ide_command::RunAgentExtensionResponseData);
CORVO_JSON_RECORD_EXTERN(corvo::ide_command::RunAgentExtensionResponse);
CORVO_JSON_RECORD_EXTERN(corvo::ide_command::LLMConfig);
