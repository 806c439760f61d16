#include "domain/run_policy/manual_confirm.hpp"

#include "domain/records/chat/agent_context.hpp"
#include "domain/records/toolcall/tools/tool_params.hpp"
#include "domain/run_policy/command_red_list.hpp"
#include "domain/run_policy/manual_confirm_parts.hpp"
#include "domain/run_policy/policy_helpers.hpp"
#include "domain/run_policy/policy_sources.hpp"
#include "domain/run_policy/sandbox_readiness.hpp"
#include "domain/toolcall/command_rules.hpp"
#include "domain/toolcall/extract_shell_cmds/extract_shell_cmds.hpp"
#include "domain/toolcall/toolcall_entity.hpp"
#include "domain/toolcall/tools/apply_patch.hpp"
#include "infrastructure/telemetry/events/tool_events.hpp"

#include "corvo/base/json_text.hpp"
#include "corvo/base/log.hpp"
#include "corvo/base/runtime.hpp"


namespace corvo::run_policy {

namespace bj = boost::json;
using toolcall::ToolName;

std::string_view confirm_reason_as_str(ManualConfirmReason reason) {
    // One list of wire names, the telemetry events' own.
    return telemetry::manual_confirm_reason_text(static_cast<int>(reason));
}

// ---- the context store ----

void insert_context_text(const chat::AgentContext& ctx, std::string key, std::string value) {
    if (!ctx.kv_store) return;
    std::lock_guard lock(ctx.kv_store->m);
    ctx.kv_store->values.insert_or_assign(std::move(key), bj::value(std::move(value)));
}

std::optional<std::string> read_context_text(const chat::AgentContext& ctx, const std::string& key) {
    if (!ctx.kv_store) return std::nullopt;
    std::lock_guard lock(ctx.kv_store->m);
    auto it = ctx.kv_store->values.find(key);
    if (it == ctx.kv_store->values.end()) return std::nullopt;
    if (const auto* s = it->second.if_string()) return std::string(*s);
    return bj::serialize(it->second);
}

void remove_context_text(const chat::AgentContext& ctx, const std::string& key) {
    if (!ctx.kv_store) return;
    std::lock_guard lock(ctx.kv_store->m);
    ctx.kv_store->values.erase(key);
}

bool runs_in_sandbox(const chat::AgentContext& ctx, const std::string& toolcall_id) {
    const std::string key(run_command_in_sandbox_key);
    return read_context_text(ctx, key + toolcall_id) || read_context_text(ctx, key);
}

std::optional<bj::value> retry_confirm_payload(std::string_view result_text) {
    auto decoded = json::from_text<toolcall::ToolcallResult>(result_text);
    if (!decoded || !decoded->interrupt) return std::nullopt;
    const auto& reason = static_cast<const framework::core::interrupt_reason::Variant&>(*decoded->interrupt);
    const auto* retry = std::get_if<framework::core::interrupt_reason::RetryManualConfirm>(&reason);
    if (!retry || retry->value.is_null()) return std::nullopt;
    return retry->value;
}

// ---- the verdict builders ----

ManualConfirmInfo auto_run_confirm_info(const chat::AgentContext& ctx, const std::string& id,
                                        std::optional<std::string> run_mode, std::optional<std::string> now_run_mode,
                                        std::optional<std::string> run_mode_version) {
    if (run_mode)
        CORVO_LOG_INFO("[need_manual_confirm] toolcall_id {}, auto_run_mode is {}, now_run_mode {}, will auto run", id,
                       *run_mode, now_run_mode.value_or("unknown"));
    if (now_run_mode) insert_context_text(ctx, std::string(history_run_mode_key) + id, *now_run_mode);
    ManualConfirmInfo out;
    out.need_manual_confirm = false;
    out.run_mode_info.run_mode = std::move(run_mode);
    out.run_mode_info.run_mode_version = std::move(run_mode_version);
    out.run_mode_info.now_run_mode = std::move(now_run_mode);
    return out;
}

ManualConfirmInfo manual_run_confirm_info(const chat::AgentContext& ctx, const std::string& id,
                                          ManualConfirmReason reason, RunModeInfo f) {
    CORVO_LOG_INFO(
        "[need_manual_confirm] toolcall_id is: {}, manual_confirm_reason is: {}, auto_run_mode is: {}, "
        "running_command_list is: {}, block_level is: {}, block_command_list is: {}, run_mode_version is: {}, "
        "sandbox_status is: {}, sandbox_recovery_type is: {}, hit_red_list is: {}, hit_black_list is: {}, "
        "now_run_mode is: {},  will manual run",
        id, confirm_reason_as_str(reason), debug_opt(f.run_mode), debug_opt(f.running_command_list),
        debug_opt(f.block_level), debug_opt(f.block_command_list), debug_opt(f.run_mode_version),
        debug_opt(f.sandbox_status), debug_opt(f.sandbox_recovery_type), debug_opt(f.hit_red_list),
        debug_opt(f.hit_black_list), debug_opt(f.now_run_mode));
    if (f.now_run_mode) insert_context_text(ctx, std::string(history_run_mode_key) + id, *f.now_run_mode);
    return ManualConfirmInfo{true, reason, std::move(f)};
}

// ---- the command rule ----

std::optional<std::string> run_command_script(const bj::value& params) {
    auto decoded = json::from_value<toolcall::RunCommandParams>(params);
    if (!decoded) return std::nullopt;
    std::string script = decoded->command;
    if (decoded->args)
        for (const auto& a : *decoded->args) script += " " + a;
    return script;
}

namespace {

ShellKind shell_of(const chat::AgentContext& ctx, const bj::value& params) {
    if (!ctx.terminal_info) return ShellKind::bash;
    const auto& info = *ctx.terminal_info;
    std::optional<std::string> target;
    if (auto decoded = json::from_value<toolcall::RunCommandParams>(params)) target = decoded->target_terminal;
    if (!info.available_terminals || !target) return parse_shell_kind(info.default_shell_type);
    for (const auto& t : *info.available_terminals)
        if (std::to_string(t.terminal_id) == *target) return parse_shell_kind(t.shell_type);
    return ShellKind::bash;
}

// First blank-delimited word of each command, each once.
std::vector<std::string> prefix_list_of(const std::vector<std::string>& commands) {
    std::vector<std::string> out;
    for (const auto& c : commands) {
        std::string_view v(c);
        auto start = v.find_first_not_of(" \t\r\n\f\v");
        std::string word;
        if (start == std::string_view::npos) word = c;
        else {
            auto end = v.find_first_of(" \t\r\n\f\v", start);
            word = std::string(v.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        }
        if (std::find(out.begin(), out.end(), word) == out.end()) out.push_back(std::move(word));
    }
    return out;
}

}  // namespace

boost::asio::awaitable<ManualConfirmInfo> command_auto_run_rule(bj::value params, std::optional<bj::value> prior_value,
                                                                std::shared_ptr<const chat::AgentContext> ctx,
                                                                std::string id, AutoRunConfig config) {
    const AutoRunMode mode = selected_flags(config, *ctx).command_mode;
    const std::string mode_text(auto_run_mode_as_str(mode));
    const bool is_v2 = config.run_mode_version == std::optional<std::string>("v2");
    const auto& version = config.run_mode_version;

    const std::string script = run_command_script(params).value_or("");
    CORVO_LOG_DEBUG("[need_manual_confirm] script: {}", script);
    const ShellKind shell = shell_of(*ctx, params);
    CORVO_LOG_DEBUG("[need_manual_confirm] parsed shell_type: {}", shell_kind_debug(shell));

    const auto red_list = co_await get_command_red_list(ctx);
    auto [red_hit, red_hits] = toolcall::match_command_rules(script, red_list, shell);
    // A line whose commands cannot be told apart is judged unsafe in the modes that judge by list.
    const bool unreadable = toolcall::shell_line_unreadable(script, shell);
    if (unreadable) CORVO_LOG_INFO("[need_manual_confirm] the command line could not be read; asking the user");

    auto red_list_outcome = [&] {
        RunModeInfo f;
        f.run_mode = mode_text;
        f.block_level = "redlist";
        f.block_command_list = red_hits;
        f.run_mode_version = version;
        f.hit_red_list = red_hits;
        f.now_run_mode = "manual";
        return manual_run_confirm_info(*ctx, id, ManualConfirmReason::in_red_list, std::move(f));
    };

    if (red_hit && !is_v2) co_return red_list_outcome();

    switch (mode) {
        case AutoRunMode::alwaysAsk: {
            RunModeInfo f;
            f.run_mode = mode_text;
            if (red_hit) {
                f.block_level = "redlist";
                f.block_command_list = red_hits;
                f.hit_red_list = red_hits;
            }
            f.run_mode_version = version;
            f.now_run_mode = "manual";
            co_return manual_run_confirm_info(*ctx, id, ManualConfirmReason::user_not_enable_auto_run, std::move(f));
        }
        case AutoRunMode::blacklist: {
            if (is_v2) {
                CORVO_LOG_ERROR("run_mode_version v2 not supported blacklist mode, please check code!!!");
                if (red_hit) co_return red_list_outcome();
            }
            auto [deny_hit, deny_hits] = toolcall::match_command_rules(script, config.commands.deny_list, shell);
            if (deny_hit || unreadable) {
                RunModeInfo f;
                f.run_mode = mode_text;
                f.block_level = "blacklist";
                f.block_command_list = deny_hit ? deny_hits : std::vector<std::string>{script};
                f.run_mode_version = version;
                f.hit_black_list = deny_hits;
                f.now_run_mode = "manual";
                co_return manual_run_confirm_info(*ctx, id, ManualConfirmReason::in_deny_list, std::move(f));
            }
            co_return auto_run_confirm_info(*ctx, id, mode_text, std::string("auto"), version);
        }
        case AutoRunMode::alwaysRun: {
            if (unreadable) {
                if (!red_hit) red_hits = std::vector<std::string>{script};
                co_return red_list_outcome();
            }
            const bool disable_red = co_await always_run_disables_red_list(ctx);
            if (disable_red || !red_hit) co_return auto_run_confirm_info(*ctx, id, mode_text, std::string("auto"), version);
            co_return red_list_outcome();
        }
        case AutoRunMode::whitelist: break;
    }

    // Allow list.
    const auto commands = toolcall::split_command_line(script, shell);
    const auto allowed = to_lowercase_list(config.commands.allow_list);
    bool all_in_allow_list = !commands.empty();
    for (const auto& c : commands) {
        const std::string lower = toolcall::unicode_lower(c);
        bool covered = false;
        for (const auto& a : allowed)
            if (lower.starts_with(a)) {
                covered = true;
                break;
            }
        if (!covered) all_in_allow_list = false;
    }
    const auto prefixes = prefix_list_of(commands);
    CORVO_LOG_INFO("all_in_allow_list is {}, sub command prefix list: {}", all_in_allow_list ? "true" : "false",
                   debug_list(prefixes));
    if (all_in_allow_list)
        co_return auto_run_confirm_info(*ctx, id, mode_text, std::string(is_v2 ? "allowlist" : "auto"), version);
    if (!is_v2) {
        RunModeInfo f;
        f.run_mode = mode_text;
        f.running_command_list = prefixes;
        f.run_mode_version = version;
        f.hit_red_list = red_hits;
        f.now_run_mode = "manual";
        co_return manual_run_confirm_info(*ctx, id, ManualConfirmReason::not_in_allow_list, std::move(f));
    }

    // The sandbox.
    SandboxReadiness ready = co_await check_sandbox_readiness(ctx);
    RunModeInfo f;
    f.run_mode = mode_text;
    f.running_command_list = prefixes;
    f.run_mode_version = version;
    f.hit_red_list = red_hits;
    f.now_run_mode = "out_sandbox";
    if (ready.sandbox_status == "available") {
        f.sandbox_status = ready.sandbox_status;
        f.sandbox_recovery_type = ready.sandbox_recovery_type;
        f.sandbox_config_command = ready.sandbox_config_command;
        if (prior_value) {
            f.block_level = "sandbox_execute_failure";
            co_return manual_run_confirm_info(*ctx, id, ManualConfirmReason::sandbox_execute_failure, std::move(f));
        }
        insert_context_text(*ctx, std::string(run_command_in_sandbox_key) + id, "1");
        insert_context_text(*ctx, std::string(history_sandbox_status_key) + id, "available");
        if (red_hit) {
            f.block_level = "redlist";
            f.block_command_list = red_hits;
            f.now_run_mode = "in_sandbox";
            co_return manual_run_confirm_info(*ctx, id, ManualConfirmReason::in_red_list, std::move(f));
        }
        co_return auto_run_confirm_info(*ctx, id, mode_text, std::string("in_sandbox"), version);
    }
    insert_context_text(*ctx, std::string(history_sandbox_status_key) + id, ready.sandbox_status);
    std::optional<ManualConfirmReason> reason;
    std::string block_level = "sandbox_to_recovery";
    const auto& recovery = ready.sandbox_recovery_type;
    if (ready.sandbox_status == "unavailable" && !recovery) {
        reason = ManualConfirmReason::sandbox_unavailable;
        block_level = "sandbox_unavailable";
    } else if (ready.sandbox_status == "to_recovery" && recovery) {
        if (*recovery == "user_manual_recovery_kernel")
            reason = ManualConfirmReason::sandbox_to_recovery_user_manual_recovery_kernel;
        else if (*recovery == "auto_recovery_needs_privilege")
            reason = ManualConfirmReason::sandbox_to_recovery_auto_recovery_needs_privilege;
        else if (*recovery == "auto_recovery_none_privilege")
            reason = ManualConfirmReason::sandbox_to_recovery_auto_recovery_none_privilege;
    }
    if (!reason) {
        CORVO_LOG_ERROR("not run in snadbox and env_check_result not incorrect: {}", json::debug_form(ready.check));
        ready.sandbox_status = "unavailable";
        ready.sandbox_recovery_type.reset();
        reason = ManualConfirmReason::sandbox_unavailable;
        block_level = "sandbox_unavailable";
    }
    f.block_level = block_level;
    f.sandbox_status = ready.sandbox_status;
    f.sandbox_recovery_type = ready.sandbox_recovery_type;
    f.sandbox_config_command = ready.sandbox_config_command;
    co_return manual_run_confirm_info(*ctx, id, *reason, std::move(f));
}

// ---- the decision ----

namespace {

ManualConfirmInfo confirm_only(const chat::AgentContext& ctx, const std::string& id, ManualConfirmReason reason,
                               const AutoRunConfig& config, std::optional<std::string> run_mode,
                               std::optional<std::string> now_run_mode) {
    RunModeInfo f;
    f.run_mode = std::move(run_mode);
    f.run_mode_version = config.run_mode_version;
    f.now_run_mode = std::move(now_run_mode);
    return manual_run_confirm_info(ctx, id, reason, std::move(f));
}

}  // namespace

boost::asio::awaitable<ManualConfirmInfo> need_manual_confirm(bj::value params, std::optional<bj::value> prior_value,
                                                              std::shared_ptr<const chat::AgentContext> ctx,
                                                              std::string toolcall_id, std::string tool_name,
                                                              bool allow_unsafe_auto_run) {
    if (!ctx) ctx = std::make_shared<const chat::AgentContext>();
    const std::string& id = toolcall_id;
    const ToolName kind = policy_tool_kind(tool_name);

    if (is_file_writing_kind(kind)) {
        std::vector<std::string> folders = ctx->workspace_folders.value_or(std::vector<std::string>{});
        auto outside_of = [params, folders, kind] {
            std::vector<std::string> paths = kind == ToolName::apply_patch || kind == ToolName::ApplyPatch
                                                 ? toolcall::apply_patch_target_files(params, folders)
                                                 : extract_tool_file_paths(params, kind);
            if (paths.empty()) return paths;
            return filter_outside_workspace_files(paths, folders);
        };
        auto outside = std::move(*co_await base::run_blocking(std::move(outside_of)));
        if (!outside.empty()) {
            AutoRunConfig config = co_await query_auto_run_config(ctx, false);
            switch (config.file_op.mode) {
                case FileOpMode::alwaysRun:
                    CORVO_LOG_INFO("[need_manual_confirm] file operation outside workspace auto run, toolcall_id={}, files={}",
                                   id, debug_list(outside));
                    break;
                case FileOpMode::whitelist:
                    if (match_command_patterns(outside, config.file_op.allow_paths)) {
                        CORVO_LOG_INFO(
                            "[need_manual_confirm] file operation outside workspace in allowlist, toolcall_id={}, files={}",
                            id, debug_list(outside));
                        break;
                    }
                    co_return confirm_only(*ctx, id, ManualConfirmReason::file_outside_workspace, config,
                                           std::string("whitelist"), std::string("manual"));
                case FileOpMode::alwaysAsk:
                    co_return confirm_only(*ctx, id, ManualConfirmReason::file_outside_workspace, config,
                                           std::string("alwaysAsk"), std::string("manual"));
            }
        }
    }

    if (!needs_confirm_policy(tool_name))
        co_return auto_run_confirm_info(*ctx, id, std::nullopt, std::nullopt, std::nullopt);

    AutoRunConfig config = co_await query_auto_run_config(ctx, true);
    const auto& flags = selected_flags(config, *ctx);

    if (config.confirm_mode == "unsafeAutoRun") {
        if (allow_unsafe_auto_run) {
            CORVO_LOG_INFO("[need_manual_confirm] toolcall {} allow_unsafe_auto_run is true, will auto run", id);
            co_return auto_run_confirm_info(*ctx, id, std::nullopt, std::nullopt, std::nullopt);
        }
        co_return confirm_only(*ctx, id, ManualConfirmReason::unsafe_only_support_internal_user, config, std::nullopt,
                               std::nullopt);
    }
    remove_context_text(*ctx, std::string(run_command_in_sandbox_key) + id);
    remove_context_text(*ctx, std::string(history_sandbox_status_key) + id);
    remove_context_text(*ctx, std::string(history_run_mode_key) + id);

    switch (kind) {
        case ToolName::run_mcp:
            if (flags.mcp_auto_run == AutoRunFlag::alwaysRun)
                co_return auto_run_confirm_info(*ctx, id, std::string("alwaysRun"), std::string("auto"),
                                                config.run_mode_version);
            co_return confirm_only(*ctx, id, ManualConfirmReason::user_enable_protect_mcp_tool, config,
                                   std::string("alwaysAsk"), std::string("manual"));
        case ToolName::delete_file:
        case ToolName::DeleteFile:
            co_return confirm_only(*ctx, id, ManualConfirmReason::user_enable_protect_delete_file, config, std::nullopt,
                                   std::string("manual"));
        case ToolName::supabase_apply_migration:
            co_return confirm_only(*ctx, id, ManualConfirmReason::call_supabase_apply_migration, config, std::nullopt,
                                   std::nullopt);
        case ToolName::ExitPlanMode:
            co_return confirm_only(*ctx, id, ManualConfirmReason::call_exit_plan_mode, config, std::nullopt, std::nullopt);
        case ToolName::NotifyUser:
            co_return confirm_only(*ctx, id, ManualConfirmReason::call_notify_user, config, std::nullopt, std::nullopt);
        case ToolName::run_command:
        case ToolName::RunCommand:
            co_return co_await command_auto_run_rule(std::move(params), std::move(prior_value), ctx, id,
                                                     std::move(config));
        default:
            co_return confirm_only(*ctx, id, ManualConfirmReason::un_handle_toolcall, config, std::nullopt, std::nullopt);
    }
}

}  // namespace corvo::run_policy
