#include "domain/records/adapter/ide_command/typed_commands.hpp"

namespace corvo::ide_command {

namespace bj = boost::json;

namespace {

template <class Data>
ToolCommandResult<Data> tool_call(chat::AgentContext context, std::string command_id, bj::value args,
                                  std::optional<std::uint64_t> timeout_ms) {
    auto reply = co_await invoke_tool_command<Data>(std::move(context), std::move(command_id), std::move(args), timeout_ms);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return std::move(reply->data);
}

}  // namespace

CommandResult<AppPrivacyMode> fetch_app_privacy_mode(chat::AgentContext context,
                                                     std::optional<std::uint64_t> timeout_ms) {
    std::optional<std::uint64_t> timeout = timeout_ms.value_or(short_command_timeout_ms);
    co_return co_await invoke_command<AppPrivacyMode>(std::move(context), std::string(cmd_get_app_privacy_mode), std::nullopt,
                                                      timeout, true);
}

CommandResult<bool> fetch_sql_log_enable(chat::AgentContext context) {
    co_return co_await invoke_command<bool>(std::move(context), std::string(cmd_sql_log_enable), std::nullopt,
                                            short_command_timeout_ms);
}

CommandResult<std::string> fetch_product_data_folder_path(chat::AgentContext context) {
    co_return co_await invoke_command<std::string>(std::move(context), std::string(cmd_get_product_data_folder_path),
                                                   std::nullopt, short_command_timeout_ms, true);
}

boost::asio::awaitable<bool> fetch_agents_dir_enabled(chat::AgentContext context) {
    std::optional<GetConfigurationValueCommandParams> args = GetConfigurationValueCommandParams{"AI.skills.enableAgentsDir"};
    auto reply = co_await invoke_command<ToolCommandResponse<bool>, GetConfigurationValueCommandParams>(
        std::move(context), std::string(cmd_get_configuration_value), std::move(args), short_command_timeout_ms, true);
    if (!reply || reply->code != 0) co_return true;
    co_return reply->data;
}

ToolCommandResult<NoData> delete_file_command(chat::AgentContext context, DeleteFileParams params,
                                              std::optional<std::uint64_t> timeout_ms) {
    return tool_call<NoData>(std::move(context), std::string(cmd_delete_file), json::encode(params), timeout_ms);
}

ToolCommandResult<NoData> write_file_command(chat::AgentContext context, WriteFileParams params,
                                             std::optional<std::uint64_t> timeout_ms) {
    return tool_call<NoData>(std::move(context), std::string(cmd_write_file), json::encode(params), timeout_ms);
}

ToolCommandResult<NoData> create_file_command(chat::AgentContext context, CreateFileParams params,
                                              std::optional<std::uint64_t> timeout_ms) {
    return tool_call<NoData>(std::move(context), std::string(cmd_create_file), json::encode(params), timeout_ms);
}

ToolCommandResult<std::vector<ListItem>> list_folder_command(chat::AgentContext context,
                                                             ListFolderParams params,
                                                             std::optional<std::uint64_t> timeout_ms) {
    return tool_call<std::vector<ListItem>>(std::move(context), std::string(cmd_list_folder), json::encode(params), timeout_ms);
}

ToolCommandResult<ViewFileV2Result> read_file_command(chat::AgentContext context, ViewFileParam params,
                                                      std::optional<std::uint64_t> timeout_ms) {
    return tool_call<ViewFileV2Result>(std::move(context), std::string(cmd_read_file), json::encode(params), timeout_ms);
}

ToolCommandResult<std::vector<ViewFileV2Result>> batch_read_files_command(chat::AgentContext context,
                                                                          std::vector<std::string> file_uris) {
    return tool_call<std::vector<ViewFileV2Result>>(std::move(context), std::string(cmd_batch_read_files), json::encode(file_uris),
                                                    tool_command_timeout_ms);
}

ToolCommandResult<FileDiffResult> file_diff_count_command(chat::AgentContext context,
                                                          FileDiffParams params) {
    return tool_call<FileDiffResult>(std::move(context), std::string(cmd_file_diff_count), json::encode(params), tool_command_timeout_ms);
}

ToolCommandResult<FilePathSensitive> file_path_sensitive_command(chat::AgentContext context,
                                                                 std::optional<std::uint64_t> timeout_ms) {
    return tool_call<FilePathSensitive>(std::move(context), std::string(cmd_file_path_sensitive), bj::object{}, timeout_ms);
}

ToolCommandResult<std::optional<GetDocumentByUriResponse>> get_document_by_uri_command(
    chat::AgentContext context, GetDocumentByUriParams params) {
    return tool_call<std::optional<GetDocumentByUriResponse>>(std::move(context), std::string(cmd_get_document_by_uri), json::encode(params),
                                                              tool_command_timeout_ms);
}

ToolCommandResult<GetRulesDetailsResponse> get_rules_details_command(chat::AgentContext context,
                                                                     GetRulesDetailsParams params) {
    return tool_call<GetRulesDetailsResponse>(std::move(context), std::string(cmd_get_rules_details), json::encode(params),
                                              tool_command_timeout_ms);
}

ToolCommandResult<bj::value> get_auto_run_config_command(chat::AgentContext context) {
    return tool_call<bj::value>(std::move(context), std::string(cmd_get_auto_run_config), bj::object{}, tool_command_timeout_ms);
}

ToolCommandResult<std::string> get_sandbox_cli_path_command(chat::AgentContext context,
                                                            std::optional<std::uint64_t> timeout_ms) {
    return tool_call<std::string>(std::move(context), std::string(cmd_get_sandbox_cli_path), bj::object{}, timeout_ms);
}

ToolCommandResult<RunTerminalResult> check_run_command_status_command(chat::AgentContext context,
                                                                      CheckCommandStatusParams params) {
    return tool_call<RunTerminalResult>(std::move(context), std::string(cmd_check_run_command_status), json::encode(params), 5000);
}

ToolCommandResult<RunTerminalResult> run_command_in_terminal_command(chat::AgentContext context,
                                                                     RunTerminalParams params) {
    return tool_call<RunTerminalResult>(std::move(context), std::string(cmd_run_command_in_terminal), json::encode(params),
                                        tool_command_timeout_ms);
}

ToolCommandResult<McpToolLikeResult> browser_use_tool_command(chat::AgentContext context,
                                                              BrowserUseToolParams params) {
    return tool_call<McpToolLikeResult>(std::move(context), std::string(cmd_browser_use_tool), json::encode(params), tool_command_timeout_ms);
}

ToolCommandResult<RunAgentExtensionResponse> run_agent_extension_command(chat::AgentContext context,
                                                                         RunAgentExtensionParams params) {
    return tool_call<RunAgentExtensionResponse>(std::move(context), std::string(cmd_run_agent_extension), json::encode(params), 660000);
}

ToolCommandResult<std::vector<LLMConfig>> llm_get_config_command(chat::AgentContext context) {
    return tool_call<std::vector<LLMConfig>>(std::move(context), std::string(cmd_llm_get_config), bj::object{}, tool_command_timeout_ms);
}

ToolCommandResult<InitEnvResponse> initialize_runtime_environment_command(chat::AgentContext context,
                                                                          bj::value args) {
    return tool_call<InitEnvResponse>(std::move(context), std::string(cmd_initialize_runtime_environment), std::move(args), std::nullopt);
}

ToolCommandResult<CheckInitEnvStatusResponse> check_runtime_env_status_command(chat::AgentContext context,
                                                                               bj::value args) {
    return tool_call<CheckInitEnvStatusResponse>(std::move(context), std::string(cmd_check_runtime_env_status), std::move(args), std::nullopt);
}

ToolCommandResult<DeployResponse> deploy_to_remote_command(chat::AgentContext context, bj::value args,
                                                           std::optional<std::uint64_t> timeout_ms) {
    return tool_call<DeployResponse>(std::move(context), std::string(cmd_deploy_to_remote), std::move(args), timeout_ms);
}

ToolCommandResult<SupabaseProject> supabase_get_project_command(chat::AgentContext context, bj::value args) {
    return tool_call<SupabaseProject>(std::move(context), std::string(cmd_supabase_get_project), std::move(args), std::nullopt);
}

ToolCommandResult<StripePaymentStore> get_stripe_config_command(chat::AgentContext context, bj::value args) {
    return tool_call<StripePaymentStore>(std::move(context), std::string(cmd_get_stripe_config), std::move(args), std::nullopt);
}

ToolCommandResult<std::optional<OpenPreviewResult>> open_preview_command(chat::AgentContext context,
                                                                         bj::value args) {
    return tool_call<std::optional<OpenPreviewResult>>(std::move(context), std::string(cmd_open_preview), std::move(args), std::nullopt);
}

ToolCommandResult<std::optional<LogItem>> get_preview_log_command(chat::AgentContext context, bj::value args) {
    return tool_call<std::optional<LogItem>>(std::move(context), std::string(cmd_get_preview_log), std::move(args), std::nullopt);
}

namespace {
struct TablesReply {
    std::optional<bj::value> payload;
};
CORVO_JSON_RECORD(TablesReply, (), (payload))
}  // namespace

ToolCommandResult<std::optional<SendToCommandResult>> send_to_command(chat::AgentContext context,
                                                                      SendToCommandParams params) {
    return tool_call<std::optional<SendToCommandResult>>(std::move(context), std::string(cmd_send_to_command),
                                                         json::encode(params), std::nullopt);
}

ToolCommandResult<std::optional<bj::value>> list_tables(chat::AgentContext context, SupabaseListTablesParams params) {
    auto reply = co_await tool_call<std::optional<TablesReply>>(std::move(context), std::string(cmd_supabase_list_tables),
                                                                json::encode(params), std::nullopt);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    if (!*reply || !(*reply)->payload || (*reply)->payload->is_null()) co_return std::optional<bj::value>();
    co_return std::move((*reply)->payload);
}

ToolCommandResult<NoData> apply_migration(chat::AgentContext context, SupabaseApplyMigrationParams params) {
    auto reply = co_await tool_call<bj::value>(std::move(context), std::string(cmd_supabase_apply_migration),
                                               json::encode(params), std::nullopt);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return NoData();
}

}  // namespace corvo::ide_command
