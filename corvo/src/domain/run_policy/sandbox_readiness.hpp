#pragma once
// Whether a command can run inside the sandbox: the launcher's path from the IDE, the back end's
// init and a probe that writes the project's sandbox configuration when that needs no privilege,
// reduced to a status, a recovery type and the command line that would recover the sandbox.

#include "domain/records/chat/agent_context.hpp"
#include "infrastructure/dynamic_config/dynamic_config_data.hpp"

#include "corvo/sandbox/sandbox.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvo::run_policy {

using sandbox::EnvironmentCheckResult;

struct SandboxReadiness {
    std::string sandbox_status;  // "available", "unavailable", "to_recovery"
    std::optional<std::string> sandbox_recovery_type;
    std::optional<std::string> sandbox_config_command;
    EnvironmentCheckResult check;  // what the probe found
    bool operator==(const SandboxReadiness&) const = default;
};

struct SandboxStatus {
    std::string sandbox_status;
    std::optional<std::string> sandbox_recovery_type;
    bool operator==(const SandboxStatus&) const = default;
};

// The status of a probe result; no launcher path or no support is "unavailable".
SandboxStatus derive_sandbox_status(const std::optional<std::string>& launcher_path, const EnvironmentCheckResult& check);

// One word for a POSIX shell: in double quotes, with \ " $ ` escaped.
std::string shell_quote(std::string_view text);

// The "upsert-config" line for the permission list (no I/O): "sudo" first when privilege is needed.
std::string upsert_config_command_line(bool needs_privilege, std::string_view launcher_path,
                                       std::string_view storage_path, std::string_view config_name,
                                       const std::vector<sandbox::SandboxPermission>& permissions);

// The permission list for the request: the dynamic configuration's auto-run section (none when
// it cannot be had) and the workspace folders, built on the blocking pool.
boost::asio::awaitable<std::vector<sandbox::SandboxPermission>> request_sandbox_permissions(
    std::shared_ptr<const chat::AgentContext> ctx);

// The recovery line, only for the two "auto_recovery_" types with a launcher path, a project id
// and at least one workspace folder.
boost::asio::awaitable<std::optional<std::string>> build_upsert_config_command(
    std::shared_ptr<const chat::AgentContext> ctx, std::optional<std::string> launcher_path,
    std::optional<std::string> recovery_type);

// Asks the IDE for the launcher (kept in the process-wide setting) and initialises the back end:
// the launcher path, and whether init succeeded.
boost::asio::awaitable<std::pair<std::optional<std::string>, bool>> prepare_sandbox_backend(
    std::shared_ptr<const chat::AgentContext> ctx);

// Probes without privilege and writes the configuration when it may.
boost::asio::awaitable<EnvironmentCheckResult> fast_try_sandbox_ready_none_privilege(
    std::shared_ptr<const chat::AgentContext> ctx, std::string config_name, std::vector<std::string> workspace_folders);

// The whole sequence.
boost::asio::awaitable<SandboxReadiness> check_sandbox_readiness(std::shared_ptr<const chat::AgentContext> ctx);

}  // namespace corvo::run_policy
