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

ToolCommandResult<bj::value> get_auto_run_config_command(chat::AgentContext context) {
    return tool_call<bj::value>(std::move(context), std::string(cmd_get_auto_run_config), bj::object{}, tool_command_timeout_ms);
}

ToolCommandResult<std::string> get_sandbox_cli_path_command(chat::AgentContext context,
                                                            std::optional<std::uint64_t> timeout_ms) {
    return tool_call<std::string>(std::move(context), std::string(cmd_get_sandbox_cli_path), bj::object{}, timeout_ms);
}

ToolCommandResult<RunTerminalResult> invoke_check_run_command_status_command(chat::AgentContext context,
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

}  // namespace corvo::ide_command
