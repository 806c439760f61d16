#pragma once
// The IDE commands of the bridge, one call per command with its argument and reply records, its
// time-out and its log choice.

#include "domain/ide_command/file_commands.hpp"
#include "domain/ide_command/file_read.hpp"
#include "domain/ide_command/tool_command.hpp"
#include "domain/ide_command/tooling_records.hpp"
#include "infrastructure/adapter/ide_command/auto_run_config_records.hpp"
#include "infrastructure/adapter/ide_command/command_records.hpp"
#include "infrastructure/adapter/ide_command/integration_records.hpp"
#include "infrastructure/dynamic_config/dynamic_config_data.hpp"

#include "corvo/base/log.hpp"

#include <optional>
#include <string>
#include <vector>

namespace corvo::ide_command {

template <class T>
using CommandResult = boost::asio::awaitable<std::expected<T, IdeCommandInvokeError>>;
template <class T>
using ToolCommandResult = boost::asio::awaitable<std::expected<T, IdeCommandError>>;

inline constexpr std::uint64_t short_command_timeout_ms = 2000;

// ---- straight through the adapter ----

// The A/B flags of one key; the request carries the key and the record's defaults. A reply
// without payload gives the defaults.
template <class Flags>
CommandResult<Flags> fetch_abtest_config(chat::AgentContext context, ABTestKey key,
                                         std::optional<std::uint64_t> timeout_ms = std::nullopt) {
    std::optional<ABTestCommandArgs<Flags>> args = ABTestCommandArgs<Flags>{std::string(abtest_key_text(key)), Flags{}};
    std::optional<std::uint64_t> timeout = timeout_ms.value_or(tool_command_timeout_ms);
    auto r = co_await invoke_command<Flags, ABTestCommandArgs<Flags>>(
        std::move(context), std::string(cmd_get_abtest_config_by_key), std::move(args), timeout);
    constexpr std::string_view name = corvo_json_name(static_cast<const Flags*>(nullptr));
    if (!r && r.error().kind == IdeCommandInvokeError::Kind::no_payload) {
        CORVO_LOG_INFO("[IDECommandAdapter] {} NoPayload, using default config", name);
        co_return Flags{};
    }
    if (r) CORVO_LOG_INFO("[IDECommandAdapter] {} updated, config: {}", name, json::debug_form(*r));
    co_return r;
}

// The dynamic configuration document, decoded strictly from the payload (60000 ms unless given).
template <class Config = dynamic_config::DynamicConfigData>
CommandResult<Config> fetch_dynamic_config(chat::AgentContext context,
                                           std::optional<std::uint64_t> timeout_ms = std::nullopt) {
    std::optional<std::uint64_t> timeout = timeout_ms.value_or(tool_command_timeout_ms);
    co_return co_await invoke_command<Config>(std::move(context), std::string(cmd_get_dynamic_config), std::nullopt, timeout);
}

// The IDE's privacy mode (2000 ms unless given), without the completion line.
CommandResult<AppPrivacyMode> fetch_app_privacy_mode(chat::AgentContext context,
                                                     std::optional<std::uint64_t> timeout_ms = std::nullopt);

// Whether the IDE wants SQL statements logged (2000 ms).
CommandResult<bool> fetch_sql_log_enable(chat::AgentContext context);

// The product's data folder (2000 ms, without the completion line).
CommandResult<std::string> fetch_product_data_folder_path(chat::AgentContext context);

// The "AI.skills.enableAgentsDir" setting (2000 ms, without the completion line); a failed call or
// a reply with a code other than 0 counts as enabled.
boost::asio::awaitable<bool> fetch_agents_dir_enabled(chat::AgentContext context);

// ---- through the tool-command wrapper (60000 ms unless given) ----

// "listFolder": the IDE's whole reply, its entries in the IDE's order.
boost::asio::awaitable<std::expected<ToolCommandResponse<std::vector<ListItem>>, IdeCommandError>>
invoke_list_folder_command(chat::AgentContext context, std::string path, std::uint64_t max_depth,
                           std::uint64_t max_results, bool use_cache, std::optional<std::string> exclude_pattern);
// "fileSearch" under `search_dir`, the line counts asked for: the IDE's whole reply, its files as
// the IDE lists them. `timeout` is the IDE's own limit for the search; the wait is the default one.
ToolCommandReply<std::vector<FileSearchItem>> invoke_file_search_command(chat::AgentContext context,
                                                                         std::string file_pattern, std::string search_dir,
                                                                         std::uint64_t max_results, std::int64_t timeout);
// "searchGlobal" within `timeout_ms` (60000 ms unless given): the matches of the files the IDE found.
ToolCommandResult<std::vector<SearchGlobalResultMatches>> search_global(
    chat::AgentContext context, SearchGlobalParams params, std::optional<std::uint64_t> timeout_ms = std::nullopt);
// One result per file in the order asked; the arguments are one {"filePath": path} per file.
ToolCommandResult<std::vector<ViewFileV2Result>> batch_read_files_command(chat::AgentContext context,
                                                                          std::vector<std::string> paths);
// One result per path, in order: the file's text (an editor's, else read locally), none when it
// does not exist, or the read's error. One batchReadFiles command; when it fails or answers
// another number of files, one readFile command per path, at most `max_concurrency` (at least 1)
// at a time.
boost::asio::awaitable<std::vector<std::expected<std::optional<std::string>, std::string>>>
batch_invoke_view_file_command(chat::AgentContext context, std::vector<std::string> paths,
                               std::size_t max_concurrency = 6);
ToolCommandResult<FileDiffResult> file_diff_count_command(chat::AgentContext context,
                                                          FileDiffParams params);
// "filePathSensitiveOrNot": the IDE's whole reply. The first successful reply is kept for the
// process's life and answers every later call; a failed call leaves the next one to ask again.
ToolCommandResult<ToolCommandResponse<FilePathSensitive>> invoke_file_path_sensitive_command(chat::AgentContext context);
// "getRulesDetails", logged with its scope and paths, then with the number of rules or the error.
ToolCommandResult<GetRulesDetailsResponse> invoke_get_rules_details_command(chat::AgentContext context,
                                                                            GetRulesDetailsParams params);
// "getSandboxCliPath": the IDE's whole reply, none when it names no launcher.
ToolCommandReply<std::optional<std::string>> invoke_get_sandbox_cli_path_command(chat::AgentContext context);
// "getAutoRunConfig" with the context's chat session: the IDE's whole reply, the default
// configuration when it carries no "data".
ToolCommandReply<AutoRunConfig> invoke_get_auto_run_config_command(chat::AgentContext context);
// "killTerminalRunningCommand".
FileChangeResult invoke_kill_terminal_running_command(chat::AgentContext context, KillCommandParams params,
                                                      std::optional<std::uint64_t> timeout_ms = std::nullopt);
// "checkRunCommandStatus" within 5000 ms: the IDE's whole reply.
ToolCommandReply<RunTerminalResult> invoke_check_run_command_status_command(chat::AgentContext context,
                                                                            CheckCommandStatusParams params);
ToolCommandResult<RunTerminalResult> run_command_in_terminal_command(chat::AgentContext context,
                                                                     RunTerminalParams params);
// "browserUseTool": the IDE's whole reply.
ToolCommandReply<McpToolLikeResult> invoke_browser_use_tool_command(chat::AgentContext context,
                                                                    BrowserUseToolParams params);
// 660000 ms.
ToolCommandResult<RunAgentExtensionResponse> run_agent_extension_command(chat::AgentContext context,
                                                                         RunAgentExtensionParams params);
// The model providers' keys the user configured; the keys stay in the returned records only.
ToolCommandResult<std::vector<LLMConfig>> llm_get_config_command(chat::AgentContext context);

// ---- the integration commands (arguments as the tool builds them) ----

ToolCommandResult<InitEnvResponse> initialize_runtime_environment_command(chat::AgentContext context,
                                                                          boost::json::value args);
ToolCommandResult<CheckInitEnvStatusResponse> check_runtime_env_status_command(chat::AgentContext context,
                                                                               boost::json::value args);
ToolCommandResult<DeployResponse> deploy_to_remote_command(chat::AgentContext context, boost::json::value args,
                                                           std::optional<std::uint64_t> timeout_ms = std::nullopt);
ToolCommandResult<SupabaseProject> supabase_get_project_command(chat::AgentContext context,
                                                                boost::json::value args);
ToolCommandResult<StripePaymentStore> get_stripe_config_command(chat::AgentContext context,
                                                                boost::json::value args);
ToolCommandResult<std::optional<OpenPreviewResult>> open_preview_command(chat::AgentContext context,
                                                                         boost::json::value args);
ToolCommandResult<std::optional<LogItem>> get_preview_log_command(chat::AgentContext context,
                                                                  boost::json::value args);

// Types into a running command; a reply without data gives no status.
ToolCommandResult<std::optional<SendToCommandResult>> send_to_command(chat::AgentContext context,
                                                                      SendToCommandParams params);
// The descriptions of the tables, as the IDE gives them (none without a payload).
ToolCommandResult<std::optional<boost::json::value>> list_tables(chat::AgentContext context,
                                                                 SupabaseListTablesParams params);
ToolCommandResult<NoData> apply_migration(chat::AgentContext context, SupabaseApplyMigrationParams params);

}  // namespace corvo::ide_command
