// The integration commands of the bridge: the runtime environment, deployment, Supabase, Stripe,
// the preview and the running command.
#include "domain/ide_command/typed_commands.hpp"

#include "domain/ide_command/typed_tool_call.hpp"

namespace corvo::ide_command {

namespace bj = boost::json;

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
