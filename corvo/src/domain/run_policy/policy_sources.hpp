#pragma once
// What the run policy asks of the world: the IDE (auto-run settings, the launcher's path), the
// dynamic configuration's auto-run section, the sandbox back end and the user id. One process-wide
// set, the real one unless a test puts its own in place.

#include "domain/run_policy/auto_run_config.hpp"
#include "infrastructure/dynamic_config/dynamic_config_data.hpp"

#include "corvo/sandbox/sandbox.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace corvo::run_policy {

using SandboxCliPathReply =
    std::expected<ide_command::ToolCommandResponse<std::optional<std::string>>, ide_command::IdeCommandError>;
// The auto-run section (none when the document has none), or the fetch's error text.
using DynamicAutoRunReply = std::expected<std::optional<dynamic_config::DynamicAutoRunConfig>, std::string>;

class PolicySources {
public:
    virtual ~PolicySources() = default;
    // "kesto.common.commands.tooling.getAutoRunConfig".
    virtual boost::asio::awaitable<AutoRunConfigReply> auto_run_config(std::shared_ptr<const chat::AgentContext> ctx) = 0;
    // "kesto.common.commands.tooling.getSandboxCliPath", 60000 ms.
    virtual boost::asio::awaitable<SandboxCliPathReply> sandbox_cli_path(std::shared_ptr<const chat::AgentContext> ctx) = 0;
    virtual boost::asio::awaitable<DynamicAutoRunReply> dynamic_auto_run(std::shared_ptr<const chat::AgentContext> ctx) = 0;
    virtual sandbox::SandboxHandle sandbox() = 0;
    virtual std::optional<std::string> sandbox_storage_path() = 0;
    virtual bool is_running_as_root() = 0;
    // Reports "kesto_corvo_sandbox_support_check".
    virtual void report_sandbox_check(const chat::AgentContext& ctx, std::string check_type,
                                      std::optional<std::string> error_message) = 0;
};

// The sources in force.
std::shared_ptr<PolicySources> policy_sources();
// The real sources: the IDE commands, the dynamic configuration cache, the process-wide back end.
std::shared_ptr<PolicySources> default_policy_sources();

// Puts `sources` in place for its lifetime (tests and benchmarks).
class ScopedPolicySources {
public:
    explicit ScopedPolicySources(std::shared_ptr<PolicySources> sources);
    ~ScopedPolicySources();
    ScopedPolicySources(const ScopedPolicySources&) = delete;
    ScopedPolicySources& operator=(const ScopedPolicySources&) = delete;

private:
    std::shared_ptr<PolicySources> previous_;
};

}  // namespace corvo::run_policy
