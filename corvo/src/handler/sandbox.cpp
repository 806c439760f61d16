#include "handler/sandbox.hpp"

#include "domain/run_policy/policy_sources.hpp"
#include "domain/run_policy/sandbox_readiness.hpp"
#include "handler/validate.hpp"

#include "corvo/base/json_codec.hpp"
#include "corvo/base/log.hpp"
#include "corvo/sandbox/config_json.hpp"

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace corvo::handler {

struct GetEnvCheckResultArgs {
    std::string config_name;
};
CORVO_JSON_RECORD(GetEnvCheckResultArgs, (), (config_name))

struct InstallDepsArgs {
    std::optional<std::string> passwd;
};
CORVO_JSON_RECORD(InstallDepsArgs, (), (passwd))

// `config` is read by the sandbox configuration's own reader (one-key permission entries).
struct WriteCfgArgs {
    bj::value config;
    std::optional<std::string> passwd;
};
CORVO_JSON_RECORD(WriteCfgArgs, (), (config, passwd))

struct RunInJailArgs {
    std::string config_name;
    std::string command;
    std::vector<std::string> args;
};
CORVO_JSON_RECORD(RunInJailArgs, (), (config_name, command, args))

namespace {

namespace asio = boost::asio;
using sandbox::SandboxError;

ErrorResponse backend_failure(const SandboxError& error) {
    return new_status(1000000, "get env check result failed: " + error.debug());
}

sandbox::SandboxHandle backend() { return run_policy::policy_sources()->sandbox(); }

const SandboxError& no_backend() {
    static const SandboxError error = SandboxError::system("no sandbox back end");
    return error;
}

bj::value exec_result_json(const sandbox::SandboxExecResult& r) {
    bj::object o;
    o["exit_code"] = r.exit_code;
    o["signal"] = r.signal;
    o["hit_restricted"] = r.hit_restricted;
    if (r.access_restricted_resources) {
        bj::array list;
        for (const auto& resource : *r.access_restricted_resources) {
            if (const auto* write = std::get_if<sandbox::FileWrite>(&resource))
                list.push_back(bj::object{{"FileWrite", write->path}});
            else
                list.push_back(bj::object{{"NetworkDeny", std::get<sandbox::NetworkDeny>(resource).endpoint}});
        }
        o["access_restricted_resources"] = std::move(list);
    } else {
        o["access_restricted_resources"] = nullptr;
    }
    o["dry_run_log"] = r.dry_run_log ? bj::value(*r.dry_run_log) : bj::value(nullptr);
    return o;
}

using Answer = std::expected<bj::value, ErrorResponse>;

struct Call {
    const Request& request;
    std::shared_ptr<const chat::AgentContext> context;
};

asio::awaitable<Answer> get_sandbox_status(Call c) {
    const std::string config_name = c.context->project_id.value_or("not-open-workspace");
    auto [path, ready] = co_await run_policy::prepare_sandbox_backend(c.context);
    // A back end that did not start (logged there) leaves every flag false.
    sandbox::EnvironmentCheckResult check;
    if (ready) {
        auto sandbox = backend();
        auto checked = co_await sandbox->environment_check(config_name);
        if (!checked) co_return std::unexpected(backend_failure(checked.error()));
        check = *checked;
        if (check.supported && check.kernel_ready && check.dependencies_installed && !check.configured &&
            !check.needs_privilege_for_config)
            check.configured = true;
    }
    auto status = run_policy::derive_sandbox_status(path, check);
    auto command = co_await run_policy::build_upsert_config_command(c.context, path, status.sandbox_recovery_type);
    bj::object o;
    o["sandbox_status"] = status.sandbox_status;
    o["sandbox_recovery_type"] =
        status.sandbox_recovery_type ? bj::value(*status.sandbox_recovery_type) : bj::value(nullptr);
    o["sandbox_config_command"] = command ? bj::value(*command) : bj::value(nullptr);
    co_return bj::value(std::move(o));
}

asio::awaitable<Answer> get_envchk_ret(Call c) {
    auto a = validate_dto<GetEnvCheckResultArgs>(c.request.data);
    if (!a) co_return std::unexpected(std::move(a.error()));
    auto sandbox = backend();
    if (!sandbox) co_return std::unexpected(backend_failure(no_backend()));
    auto checked = co_await sandbox->environment_check(std::move(a->config_name));
    if (!checked) co_return std::unexpected(backend_failure(checked.error()));
    co_return json::encode(*checked);
}

asio::awaitable<Answer> install_deps(Call c) {
    auto a = validate_dto<InstallDepsArgs>(c.request.data);
    if (!a) co_return std::unexpected(std::move(a.error()));
    auto sandbox = backend();
    if (!sandbox) co_return std::unexpected(backend_failure(no_backend()));
    auto done = co_await sandbox->install_dependency(std::move(a->passwd));
    if (!done) co_return std::unexpected(backend_failure(done.error()));
    co_return bj::value(nullptr);
}

asio::awaitable<Answer> write_cfg(Call c) {
    auto a = validate_dto<WriteCfgArgs>(c.request.data);
    if (!a) co_return std::unexpected(std::move(a.error()));
    auto config = sandbox::config_from_json(bj::serialize(a->config));
    if (!config)
        co_return std::unexpected(new_status(1010001, "Validate data failed, invalid json: " + config.error()));
    auto sandbox = backend();
    if (!sandbox) co_return std::unexpected(backend_failure(no_backend()));
    auto done = co_await sandbox->upsert_config(std::move(*config), std::move(a->passwd));
    if (!done) co_return std::unexpected(backend_failure(done.error()));
    co_return bj::value(nullptr);
}

asio::awaitable<Answer> run_in_jail(Call c) {
    auto a = validate_dto<RunInJailArgs>(c.request.data);
    if (!a) co_return std::unexpected(std::move(a.error()));
    auto sandbox = backend();
    if (!sandbox) co_return std::unexpected(backend_failure(no_backend()));
    auto ran = co_await sandbox->exec(std::move(a->config_name), std::move(a->command), std::move(a->args), false);
    if (!ran) co_return std::unexpected(backend_failure(ran.error()));
    co_return exec_result_json(*ran);
}

struct Method {
    std::string_view name;
    asio::awaitable<Answer> (*run)(Call);
};

constexpr Method methods[] = {
    {"get_sandbox_status", &get_sandbox_status},
    {"get_envchk_ret", &get_envchk_ret},
    {"install_deps", &install_deps},
    {"write_cfg", &write_cfg},
    {"run_in_jail", &run_in_jail},
};

}  // namespace

asio::awaitable<void> SandboxHandlerImpl::handle(Request request, std::shared_ptr<BaseHandler> base,
                                                 std::shared_ptr<const chat::AgentContext> context,
                                                 base::CancellationToken) {
    // The masked form: a password never reaches the log.
    CORVO_LOG_DEBUG("[SandboxHandler] start handler service={}, method={}, data={}", request.service, request.method,
                    json::masked_text(request.data));
    const Method* method = find_method(methods, request.method);
    if (!method) {
        CORVO_LOG_ERROR("[SandboxHandler] unknown method: {}", request.method);
        (void)co_await base->send_error(new_status(1010003, "unknown method " + request.method));
        co_return;
    }
    Call call{request, std::move(context)};
    auto answer = co_await method->run(call);
    if (!answer) {
        (void)co_await base->send_error(std::move(answer.error()));
        co_return;
    }
    (void)co_await base->send_success(std::move(*answer));
}

}  // namespace corvo::handler
