#include "launcher.hpp"

#include "corvo/base/env.hpp"
#include "corvo/sandbox/blocking.hpp"
#include "corvo/sandbox/macos_sandbox.hpp"
#include "corvo/sandbox/text.hpp"
#include "corvo/sandbox/trash_rm.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

namespace corvo::vemo_sandbox {

namespace asio = boost::asio;
using sandbox::SandboxError;

namespace {

void write_out(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

void write_err(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

int fail(const SandboxError& error) {
    write_err(fmt::format("Error: {}\n", error.debug()));
    return 1;
}

// The root password: the text before the first line feed, or all of standard input.
std::string read_password() {
    std::string line;
    int c = 0;
    while ((c = std::fgetc(stdin)) != EOF && c != '\n') line += static_cast<char>(c);
    return line;
}

std::string join(const std::vector<std::string>& items) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ", ";
        out += items[i];
    }
    return out;
}

// A reported path as one element of its list: in double quotes (a quote inside escaped) when it
// holds the separator or starts with a quote. Backslashes come escaped in reported paths already.
std::string list_element(std::string_view path) {
    if (path.find(", ") == std::string_view::npos && !path.starts_with('"')) return std::string(path);
    std::string quoted = "\"";
    for (char c : path) {
        if (c == '"') quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

SandboxFilePerm as_file_perm(const sandbox::SandboxPermission& rule) {
    if (rule.kind == sandbox::PermissionKind::file_inherit_user) return Inherit{rule.value};
    return ReadOnly{rule.value};
}

asio::awaitable<int> environment_check(sandbox::Sandbox& backend, const EnvironmentCheck& command) {
    auto result = co_await backend.environment_check(command.config_name);
    if (!result) co_return fail(result.error());
    write_out(fmt::format("VEMO Sandbox environment check result:\n{}\n", pretty_string(*result)));
    co_return 0;
}

asio::awaitable<int> install_dependency(sandbox::Sandbox& backend, std::optional<std::string> password,
                                        std::optional<std::string> argv0) {
    auto init = co_await backend.init(get_init_options(false, std::move(argv0)));
    if (!init) co_return fail(init.error());
    auto installed = co_await backend.install_dependency(std::move(password));
    if (!installed) co_return fail(installed.error());
    co_return 0;
}

asio::awaitable<int> upsert_config(sandbox::Sandbox& backend, const UpsertConfig& command,
                                   std::optional<std::string> password) {
    sandbox::SandboxConfig config = make_config(command);
    if (command.check_and_recovery_env) {
        auto check = co_await backend.environment_check(command.config_name);
        if (!check) co_return fail(check.error());
        if (!check->supported) {
            write_err("VEMO Sandbox Error: Sandbox is not supported on this system\n");
            co_return 1;
        }
        if (!check->kernel_ready) {
            write_err("VEMO Sandbox Error: Kernel is not ready. Please manually configure the kernel\n");
            co_return 1;
        }
        if (!check->dependencies_installed) {
            write_out("VEMO Sandbox: Installing dependencies...\n");
            auto installed = co_await backend.install_dependency(password);
            if (!installed) co_return fail(installed.error());
            write_out("VEMO Sandbox: Dependencies installed successfully\n");
        }
    }
    auto written = co_await backend.upsert_config(config, std::move(password));
    if (!written) co_return fail(written.error());
    std::string text = fmt::format("VEMO Sandbox: Config {} successfully\n  path permission:\n", command.config_name);
    for (const auto& rule : config.permission) {
        if (rule.kind != sandbox::PermissionKind::file_inherit_user &&
            rule.kind != sandbox::PermissionKind::file_read_only) {
            continue;
        }
        text += fmt::format("    - {}\n", pretty_string(as_file_perm(rule)));
    }
    write_out(text);
    co_return 0;
}

asio::awaitable<int> exec(sandbox::Sandbox& backend, const Exec& command, std::optional<std::string> argv0) {
    std::string command_text = command.command_line;
    if (command_text == "<by-env>") {
        auto from_env = base::read_env_var(base::env::sandbox_command_line);
        if (!from_env) {
            write_err("VEMO Sandbox Error: VEMO_SANDBOX_COMMAND_LINE environment variable is not set\n");
            co_return 1;
        }
        command_text = *from_env;
    }

    auto init = co_await backend.init(get_init_options(true, std::move(argv0)));
    if (!init) {
        write_err(fmt::format("VEMO Sandbox Error: init failed; {}\n", init.error().debug()));
        co_return 1;
    }

    std::string shell_name = sandbox::shell_stem(command.shell_path);
    std::vector<std::string> args;
    if (shell_name == "pwsh" || shell_name == "powershell") args.push_back("-NoProfile");
    args.push_back("-c");
    args.push_back(command_text);

    sandbox::ExecEnvironment extra_env;
    std::optional<sandbox::TrashRmLoader> wrapper;
    if (sandbox::is_trash_rm_enabled()) {
        if (auto shell = sandbox::shell_type_from_path(command.shell_path)) {
            auto loader = sandbox::TrashRmLoader::create(command.storage_path);
            auto script = loader.create_script(*shell);
            if (!script) {
                write_err(fmt::format("Warning: Failed to create trash rm script: {}\n",
                                      sandbox::os_error_text(script.error().value())));
                (void)loader.cleanup();
            } else {
                if (auto trash = sandbox::prepare_trash_folder(); !trash)
                    write_err(fmt::format("Warning: Failed to create the Trash folder: {}\n",
                                          sandbox::os_error_text(trash.error().value())));
                auto shell_args = loader.get_shell_args(*shell, *script, args);
                args = std::move(shell_args.args);
                extra_env.insert(shell_args.env.begin(), shell_args.env.end());
                wrapper.emplace(std::move(loader));
            }
        }
    }

    // The wrapper's folder goes on every path out of here; step 8 only reports a failed removal.
    auto result = co_await backend.exec(command.config_name, command.shell_path, std::move(args), command.dry_run,
                                        std::move(extra_env));
    if (!result) co_return fail(result.error());
    if (result->dry_run_log) write_out(fmt::format("VEMO Sandbox dry run log:\n{}\n", *result->dry_run_log));

    auto uninit = co_await backend.uninit();
    if (!uninit) co_return fail(uninit.error());

    if (wrapper) {
        if (auto cleaned = wrapper->cleanup(); !cleaned) {
            write_err(fmt::format("Warning: Failed to cleanup trash rm scripts: {}\n",
                                  sandbox::os_error_text(cleaned.error().value())));
        }
    }
    co_return report_exec_result(*result);
}

}  // namespace

int report_exec_result(const sandbox::SandboxExecResult& result) {
    if (result.hit_restricted) {
        write_err("VEMO Sandbox Error: hit restricted\n");
        if (result.access_restricted_resources) {
            std::vector<std::string> files;
            std::vector<std::string> tcp;
            std::vector<std::string> udp;
            for (const auto& resource : *result.access_restricted_resources) {
                if (const auto* file = std::get_if<sandbox::FileWrite>(&resource)) {
                    files.push_back(list_element(file->path));
                    continue;
                }
                std::string_view endpoint = std::get<sandbox::NetworkDeny>(resource).endpoint;
                if (endpoint.starts_with("tcp://")) {
                    tcp.emplace_back(endpoint.substr(6));
                } else if (endpoint.starts_with("udp://")) {
                    udp.emplace_back(endpoint.substr(6));
                } else {
                    tcp.emplace_back(endpoint);
                }
            }
            if (result.omitted_restricted_resources > 0) {
                files.push_back(fmt::format("and {} more", result.omitted_restricted_resources));
            }
            std::string text;
            if (!files.empty()) text += fmt::format("  Not allow operate files: {}\n", join(files));
            if (!tcp.empty()) text += fmt::format("  Not allow tcp network access: {}\n", join(tcp));
            if (!udp.empty()) text += fmt::format("  Not allow udp network access: {}\n", join(udp));
            text += "  Hint: You can configure sandbox rules via Settings -> Conversation -> Custom Sandbox "
                    "Configuration.\n";
            write_err(text);
            return result.exit_code != 0 ? result.exit_code : 1;
        }
    }
    return result.exit_code;
}

asio::awaitable<int> run_subcommand(Cli cli, std::optional<std::string> argv0) {
    if (base::read_env_var(base::env::sandbox_log_level) == "debug") {
        write_err(fmt::format("VEMO Sandbox params: {}\n", debug_string(cli)));
    }
    std::optional<std::string> password;
    if (const auto* c = std::get_if<InstallDependency>(&cli.command); c != nullptr && c->password) {
        password = read_password();
    }
    if (const auto* c = std::get_if<UpsertConfig>(&cli.command); c != nullptr && c->password) {
        password = read_password();
    }
    std::string storage = std::visit([](const auto& c) { return c.storage_path; }, cli.command);
    auto backend = sandbox::new_mac_os_sandbox(std::move(storage));

    if (const auto* c = std::get_if<EnvironmentCheck>(&cli.command)) co_return co_await environment_check(*backend, *c);
    if (std::holds_alternative<InstallDependency>(cli.command)) {
        co_return co_await install_dependency(*backend, std::move(password), std::move(argv0));
    }
    if (const auto* c = std::get_if<UpsertConfig>(&cli.command)) {
        co_return co_await upsert_config(*backend, *c, std::move(password));
    }
    co_return co_await exec(*backend, std::get<Exec>(cli.command), std::move(argv0));
}

int run_launcher(const std::vector<std::string>& args) {
    std::optional<std::string> argv0;
    std::vector<std::string> rest;
    if (!args.empty()) {
        argv0 = args.front();
        rest.assign(args.begin() + 1, args.end());
    }
    auto parsed = parse_command_line(rest);
    if (auto* exit = std::get_if<ParseExit>(&parsed)) {
        if (exit->to_stderr) {
            write_err(exit->text);
        } else {
            write_out(exit->text);
        }
        return exit->status;
    }

    int status = 1;
    std::exception_ptr failure;
    try {
        // One worker, this thread, and a blocking pool of a few threads started on demand for the
        // back end's file work: the waits for child processes and pipes need no thread of their
        // own, and this short-lived program has nothing else to run.
        // The runtime outlives the pool: a pool thread lets go of its caller's executor (a strand
        // of the runtime's) only after handing the result back, so its threads end first.
        asio::io_context io;
        base::BlockingPool blocking(4);
        sandbox::use_blocking_pool(blocking);
        asio::co_spawn(io, run_subcommand(std::move(std::get<Cli>(parsed)), std::move(argv0)),
                       [&](std::exception_ptr e, int code) {
                           failure = e;
                           status = code;
                       });
        io.run();
    } catch (const std::system_error& e) {
        write_err(fmt::format("Failed building the Runtime: {}\n", e.what()));
        return 1;
    }
    if (failure) std::rethrow_exception(failure);
    return status;
}

}  // namespace corvo::vemo_sandbox
