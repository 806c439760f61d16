/*
 * Supplies the outside facts the run policy depends on: the IDE's auto-run settings and sandbox
 * path, the dynamic configuration, the sandbox handle and the user id. Callers get the current
 * source from policy_sources(), which installs the IDE-backed one on first need.
 * ScopedPolicySources swaps in another for its lifetime. Both go through one process-wide slot
 * guarded by a mutex.
 */
#include "domain/run_policy/policy_sources.hpp"

#include "domain/dynamic_config/dynamic_config_cache.hpp"
#include "domain/ide_command/typed_commands.hpp"
#include "domain/sandbox/sandbox_cells.hpp"
#include "infrastructure/adapter/ide_command/command_records.hpp"
#include "infrastructure/telemetry/events/emitter.hpp"
#include "infrastructure/telemetry/events/tool_events.hpp"

#include <unistd.h>

#include <mutex>

namespace corvo::run_policy {

namespace {

class IdePolicySources final : public PolicySources {
public:
    boost::asio::awaitable<AutoRunConfigReply> auto_run_config(std::shared_ptr<const chat::AgentContext> ctx) override {
        co_return co_await ide_command::invoke_get_auto_run_config_command(*ctx);
    }
    boost::asio::awaitable<SandboxCliPathReply> sandbox_cli_path(std::shared_ptr<const chat::AgentContext> ctx) override {
        co_return co_await ide_command::invoke_get_sandbox_cli_path_command(*ctx);
    }
    boost::asio::awaitable<DynamicAutoRunReply> dynamic_auto_run(std::shared_ptr<const chat::AgentContext> ctx) override {
        auto fetched = co_await dynamic_config::get_dynamic_config_with_fetch(*ctx);
        // Only the error's display text is passed on; the caller does not see the original error
        // type.
        if (!fetched) co_return std::unexpected(fetched.error().display());
        co_return std::move(fetched->kesto_app.auto_run_config);
    }
    sandbox::SandboxHandle sandbox() override { return sandbox_cells::sandbox_instance(); }
    std::optional<std::string> sandbox_storage_path() override { return sandbox_cells::sandbox_config_storage_path(); }
    bool is_running_as_root() override { return ::getuid() == 0; }
    void report_sandbox_check(const chat::AgentContext& ctx, std::string check_type,
                              std::optional<std::string> error_message) override {
        telemetry::report_sandbox_support_check(telemetry::drelm_context_of(ctx), check_type, std::move(error_message));
    }
};

struct Slot {
    std::mutex m;
    std::shared_ptr<PolicySources> sources;
};
Slot& slot() {
    // Allocated once and never freed, so the mutex and pointer stay usable while other static
    // objects are being destroyed at exit.
    static Slot* s = new Slot();
    return *s;
}

}  // namespace

std::shared_ptr<PolicySources> default_policy_sources() {
    static const auto sources = std::make_shared<IdePolicySources>();
    return sources;
}

std::shared_ptr<PolicySources> policy_sources() {
    auto& s = slot();
    std::lock_guard lock(s.m);
    if (!s.sources) s.sources = default_policy_sources();
    // Returns a shared copy made under the lock, so a caller keeps its source alive even if the
    // slot is swapped meanwhile.
    return s.sources;
}

ScopedPolicySources::ScopedPolicySources(std::shared_ptr<PolicySources> sources) {
    auto& s = slot();
    std::lock_guard lock(s.m);
    // May be null when nothing has asked for a source yet; restoring that null makes the next
    // policy_sources() call install the default.
    previous_ = std::move(s.sources);
    s.sources = std::move(sources);
}

ScopedPolicySources::~ScopedPolicySources() {
    auto& s = slot();
    std::lock_guard lock(s.m);
    // Overlapping scopes must end in reverse order of creation, or an older source overwrites a
    // newer one.
    s.sources = std::move(previous_);
}

}  // namespace corvo::run_policy
