#include "domain/run_policy/auto_run_config.hpp"

#include "domain/run_policy/policy_helpers.hpp"
#include "domain/run_policy/policy_sources.hpp"
#include "domain/toolcall/tool_name.hpp"

#include "corvo/base/log.hpp"

namespace corvo::run_policy {

AutoRunConfig default_auto_run_config() { return AutoRunConfig(); }

const AutoRunConfigFlagV2& selected_flags(const AutoRunConfig& config, const chat::AgentContext& ctx) {
    return ctx.is_vond_mode.value_or(false) ? config.vond : config.ide;
}

bool is_usable(const AutoRunConfigReply& reply) { return reply && reply->code == 0 && !reply->error_message; }

std::string reply_debug(const AutoRunConfigReply& reply) {
    if (!reply) return "Err(" + reply.error().debug() + ")";
    std::string out = "Ok(ToolCommandResponse { code: " + std::to_string(reply->code) + ", error_message: ";
    out += reply->error_message ? "Some(" + json::debug_quoted(*reply->error_message) + ")" : std::string("None");
    out += ", data: " + json::debug_form(reply->data) + " })";
    return out;
}

boost::asio::awaitable<AutoRunConfig> query_auto_run_config(std::shared_ptr<const chat::AgentContext> ctx,
                                                            bool log_failure) {
    auto sources = policy_sources();
    auto reply = co_await sources->auto_run_config(std::move(ctx));
    if (is_usable(reply)) co_return std::move(reply->data);
    if (log_failure) CORVO_LOG_ERROR("invoke_get_auto_run_config failed will use default, {}", reply_debug(reply));
    co_return default_auto_run_config();
}

bool file_op_needs_confirm(const FileOpConfig& config, const std::vector<std::string>& outside) {
    switch (config.mode) {
        case FileOpMode::alwaysAsk: return true;
        case FileOpMode::alwaysRun: return false;
        case FileOpMode::whitelist: return !match_command_patterns(outside, config.allow_paths);
    }
    return true;
}

boost::asio::awaitable<RunModeResolution> resolve_auto_run_config(std::shared_ptr<const chat::AgentContext> ctx,
                                                                  std::string tool_name) {
    using toolcall::ToolName;
    const ToolName kind = toolcall::parse_tool_name(tool_name);
    if (kind != ToolName::run_command && kind != ToolName::run_mcp && kind != ToolName::RunCommand)
        co_return RunModeResolution();
    AutoRunConfig config = co_await query_auto_run_config(ctx, true);
    const auto& flags = selected_flags(config, *ctx);
    RunModeResolution out;
    if (kind == ToolName::run_command) out.run_mode = std::string(auto_run_mode_as_str(flags.command_mode));
    else if (kind == ToolName::run_mcp) out.run_mode = std::string(auto_run_flag_as_str(flags.mcp_auto_run));
    out.run_mode_version = config.run_mode_version;
    co_return out;
}

}  // namespace corvo::run_policy
