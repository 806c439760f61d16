#include "domain/run_policy/sandbox_readiness.hpp"

#include "domain/run_policy/policy_sources.hpp"
#include "domain/sandbox/sandbox_config.hpp"

#include "corvo/base/env.hpp"
#include "corvo/base/log.hpp"
#include "corvo/base/runtime.hpp"
#include "corvo/sandbox/launcher_path.hpp"

#include <filesystem>

namespace corvo::run_policy {

namespace {

constexpr std::string_view needs_privilege = "auto_recovery_needs_privilege";
constexpr std::string_view none_privilege = "auto_recovery_none_privilege";

std::string cli_path_debug(const SandboxCliPathReply& reply) {
    if (!reply) return "Err(" + reply.error().debug() + ")";
    std::string out = "Ok(ToolCommandResponse { code: " + std::to_string(reply->code) + ", error_message: ";
    out += reply->error_message ? "Some(" + json::debug_quoted(*reply->error_message) + ")" : std::string("None");
    out += ", data: ";
    out += reply->data ? "Some(" + json::debug_quoted(*reply->data) + ")" : std::string("None");
    return out + " })";
}

}  // namespace

SandboxStatus derive_sandbox_status(const std::optional<std::string>& launcher_path, const EnvironmentCheckResult& c) {
    if (!launcher_path || !c.supported) return {"unavailable", std::nullopt};
    if (!c.kernel_ready) return {"to_recovery", "user_manual_recovery_kernel"};
    if (c.dependencies_installed && c.configured) return {"available", std::nullopt};
    if (c.needs_privilege_for_deps || c.needs_privilege_for_config) return {"to_recovery", std::string(needs_privilege)};
    return {"to_recovery", std::string(none_privilege)};
}

std::string shell_quote(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '\\' || c == '"' || c == '$' || c == '`') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string upsert_config_command_line(bool privileged, std::string_view launcher_path, std::string_view storage_path,
                                       std::string_view config_name,
                                       const std::vector<sandbox::SandboxPermission>& permissions) {
    std::string out;
    if (privileged) out += "sudo ";
    out += shell_quote(launcher_path);
    out += " upsert-config --check-and-recovery-env --storage-path ";
    out += shell_quote(storage_path);
    out += " --config-name ";
    out += shell_quote(config_name);
    for (const auto& p : permissions) {
        switch (p.kind) {
            case sandbox::PermissionKind::file_inherit_user: out += " --file-perm " + shell_quote("inherit:" + p.value); break;
            case sandbox::PermissionKind::file_read_only: out += " --file-perm " + shell_quote("readonly:" + p.value); break;
            case sandbox::PermissionKind::network_allow: out += " --net-perm " + shell_quote("allow:" + p.value); break;
            case sandbox::PermissionKind::network_deny: out += " --net-perm " + shell_quote("deny:" + p.value); break;
        }
    }
    return out;
}

boost::asio::awaitable<std::vector<sandbox::SandboxPermission>> request_sandbox_permissions(
    std::shared_ptr<const chat::AgentContext> ctx) {
    auto sources = policy_sources();
    auto section = co_await sources->dynamic_auto_run(ctx);
    std::optional<dynamic_config::DynamicAutoRunConfig> auto_run;
    if (section) auto_run = std::move(*section);
    std::vector<std::string> folders = ctx->workspace_folders.value_or(std::vector<std::string>{});
    auto load = [auto_run = std::move(auto_run), folders = std::move(folders)] {
        return sandbox_config::load_sandbox_config(auto_run ? &*auto_run : nullptr, folders);
    };
    auto built = co_await base::run_blocking(std::move(load));
    co_return std::move(*built);
}

boost::asio::awaitable<std::optional<std::string>> build_upsert_config_command(
    std::shared_ptr<const chat::AgentContext> ctx, std::optional<std::string> launcher_path,
    std::optional<std::string> recovery_type) {
    if (!launcher_path || launcher_path->empty()) co_return std::nullopt;
    if (!recovery_type || (*recovery_type != needs_privilege && *recovery_type != none_privilege)) co_return std::nullopt;
    if (!ctx->project_id) co_return std::nullopt;
    if (!ctx->workspace_folders || ctx->workspace_folders->empty()) co_return std::nullopt;
    auto permissions = co_await request_sandbox_permissions(ctx);
    const std::string storage = policy_sources()->sandbox_storage_path().value_or("");
    co_return upsert_config_command_line(*recovery_type == needs_privilege, *launcher_path, storage, *ctx->project_id,
                                         permissions);
}

boost::asio::awaitable<std::pair<std::optional<std::string>, bool>> prepare_sandbox_backend(
    std::shared_ptr<const chat::AgentContext> ctx) {
    auto sources = policy_sources();
    std::optional<std::string> path;
    auto reply = co_await sources->sandbox_cli_path(ctx);
    if (reply && reply->code == 0 && reply->data) {
        path = *reply->data;
        sandbox::set_sandbox_cli_path(*path);
    } else {
        CORVO_LOG_ERROR("get sandbox cli path failed: {}", cli_path_debug(reply));
    }
    sandbox::SandboxInitOptions options;
    if (path) {
        auto parent = std::filesystem::path(*path).parent_path();
        if (!parent.empty()) options.cli_dir = parent.string();
    }
    options.log_dir = base::read_env_var(base::env::manager_log_dir);
    options.dump_dir = options.log_dir;
    auto backend = sources->sandbox();
    if (!backend) {
        CORVO_LOG_ERROR("init sandbox failed: {}", "no sandbox back end");
        sources->report_sandbox_check(*ctx, "init_failed", std::string("no sandbox back end"));
        co_return std::make_pair(std::move(path), false);
    }
    auto init = co_await backend->init(std::move(options));
    if (!init) {
        CORVO_LOG_ERROR("init sandbox failed: {}", init.error().display());
        sources->report_sandbox_check(*ctx, "init_failed", init.error().display());
        co_return std::make_pair(std::move(path), false);
    }
    co_return std::make_pair(std::move(path), true);
}

boost::asio::awaitable<EnvironmentCheckResult> fast_try_sandbox_ready_none_privilege(
    std::shared_ptr<const chat::AgentContext> ctx, std::string config_name, std::vector<std::string> workspace_folders) {
    if (config_name.empty() || workspace_folders.empty()) {
        CORVO_LOG_ERROR("[fast_try_sandbox_ready_none_privilege] config_name or workspace_folders is empty");
        co_return EnvironmentCheckResult();
    }
    auto sources = policy_sources();
    auto backend = sources->sandbox();
    if (!backend) co_return EnvironmentCheckResult();
    auto first = co_await backend->environment_check(config_name);
    if (!first) {
        CORVO_LOG_ERROR("[fast_try_sandbox_ready_none_privilege] sandbox environment_check failed: {}",
                        first.error().display());
        sources->report_sandbox_check(*ctx, "environment_check_failed", first.error().display());
        co_return EnvironmentCheckResult();
    }
    const EnvironmentCheckResult r = *first;
    if (!r.supported) {
        sources->report_sandbox_check(*ctx, "not_supported", std::nullopt);
        co_return r;
    }
    if (!r.dependencies_installed) {
        sources->report_sandbox_check(*ctx, "dependencies_not_installed", std::nullopt);
        co_return r;
    }
    if (!r.kernel_ready) {
        sources->report_sandbox_check(*ctx, "kernel_not_ready", std::nullopt);
        co_return r;
    }
    if (r.needs_privilege_for_config && !sources->is_running_as_root()) co_return r;

    auto permissions = co_await request_sandbox_permissions(ctx);
    sandbox::SandboxConfig config;
    config.name = config_name;
    config.permission = std::move(permissions);
    auto upserted = co_await backend->upsert_config(std::move(config), std::nullopt);
    if (!upserted) {
        CORVO_LOG_ERROR("[fast_try_sandbox_ready_none_privilege] sandbox upsert_config failed: {}",
                        upserted.error().display());
        co_return r;
    }
    auto second = co_await backend->environment_check(config_name);
    if (!second) {
        CORVO_LOG_ERROR("[fast_try_sandbox_ready_none_privilege] sandbox environment_check2 failed: {}",
                        second.error().display());
        sources->report_sandbox_check(*ctx, "environment_check_failed", second.error().display());
        co_return EnvironmentCheckResult();
    }
    co_return *second;
}

boost::asio::awaitable<SandboxReadiness> check_sandbox_readiness(std::shared_ptr<const chat::AgentContext> ctx) {
    auto [path, ready] = co_await prepare_sandbox_backend(ctx);
    EnvironmentCheckResult check;
    if (ready) {
        std::string name = ctx->project_id.value_or("");
        std::vector<std::string> folders = ctx->workspace_folders.value_or(std::vector<std::string>{});
        check = co_await fast_try_sandbox_ready_none_privilege(ctx, std::move(name), std::move(folders));
    }
    CORVO_LOG_INFO("fast_try_sandbox_ready_none_privilege result: {}", json::debug_form(check));
    SandboxStatus status = derive_sandbox_status(path, check);
    SandboxReadiness out;
    out.sandbox_config_command = co_await build_upsert_config_command(ctx, path, status.sandbox_recovery_type);
    out.sandbox_status = std::move(status.sandbox_status);
    out.sandbox_recovery_type = std::move(status.sandbox_recovery_type);
    out.check = check;
    co_return out;
}

}  // namespace corvo::run_policy
