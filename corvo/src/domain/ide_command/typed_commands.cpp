#include "domain/ide_command/typed_commands.hpp"

#include "domain/ide_command/typed_tool_call.hpp"

namespace corvo::ide_command {

namespace bj = boost::json;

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

ToolCommandResult<std::vector<SearchGlobalResultMatches>> search_global(chat::AgentContext context,
                                                                      SearchGlobalParams params,
                                                                      std::optional<std::uint64_t> timeout_ms) {
    return tool_call<std::vector<SearchGlobalResultMatches>>(std::move(context), std::string(cmd_search_global),
                                                             json::encode(params), timeout_ms.value_or(params.timeout));
}

ToolCommandReply<std::optional<std::string>> invoke_get_sandbox_cli_path_command(chat::AgentContext context) {
    return invoke_tool_command<std::optional<std::string>>(std::move(context), std::string(cmd_get_sandbox_cli_path),
                                                           bj::object{});
}

ToolCommandReply<std::vector<FileSearchItem>> invoke_file_search_command(chat::AgentContext context,
                                                                         std::string file_pattern, std::string search_dir,
                                                                         std::uint64_t max_results, std::int64_t timeout) {
    bj::object args;
    args["filePattern"] = std::move(file_pattern);
    args["searchDir"] = std::move(search_dir);
    args["maxResults"] = max_results;
    args["timeout"] = timeout;
    args["getContentLineCount"] = true;
    return invoke_tool_command<std::vector<FileSearchItem>>(std::move(context), std::string(cmd_file_search),
                                                            std::move(args));
}

ToolCommandReply<AutoRunConfig> invoke_get_auto_run_config_command(chat::AgentContext context) {
    bj::object args;
    args["chatSessionId"] = context.chat_session_id.value_or("");
    return invoke_tool_command<AutoRunConfig>(std::move(context), std::string(cmd_get_auto_run_config), std::move(args));
}

FileChangeResult invoke_kill_terminal_running_command(chat::AgentContext context, KillCommandParams params,
                                                      std::optional<std::uint64_t> timeout_ms) {
    auto reply = co_await invoke_tool_command<NoData>(std::move(context), std::string(cmd_kill_terminal_running_command),
                                                      json::encode(params), timeout_ms);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return std::expected<void, IdeCommandError>{};
}

ToolCommandReply<RunTerminalResult> invoke_check_run_command_status_command(chat::AgentContext context,
                                                                            CheckCommandStatusParams params) {
    return invoke_tool_command<RunTerminalResult>(std::move(context), std::string(cmd_check_run_command_status),
                                                  json::encode(params), 5000);
}

ToolCommandResult<RunTerminalResult> run_command_in_terminal_command(chat::AgentContext context,
                                                                     RunTerminalParams params) {
    return tool_call<RunTerminalResult>(std::move(context), std::string(cmd_run_command_in_terminal), json::encode(params),
                                        tool_command_timeout_ms);
}

ToolCommandReply<McpToolLikeResult> invoke_browser_use_tool_command(chat::AgentContext context,
                                                                    BrowserUseToolParams params) {
    return invoke_tool_command<McpToolLikeResult>(std::move(context), std::string(cmd_browser_use_tool), json::encode(params));
}

ToolCommandResult<RunAgentExtensionResponse> run_agent_extension_command(chat::AgentContext context,
                                                                         RunAgentExtensionParams params) {
    return tool_call<RunAgentExtensionResponse>(std::move(context), std::string(cmd_run_agent_extension), json::encode(params), 660000);
}

ToolCommandResult<std::vector<LLMConfig>> llm_get_config_command(chat::AgentContext context) {
    return tool_call<std::vector<LLMConfig>>(std::move(context), std::string(cmd_llm_get_config), bj::object{}, tool_command_timeout_ms);
}

}  // namespace corvo::ide_command
