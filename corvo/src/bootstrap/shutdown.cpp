// The library's task sets as BP_Shutdown ends them: the set start-up and the service belong to,
// the order the sets are cancelled and awaited in, and the shutdown hook.
#include "bootstrap/bootstrap.hpp"
#include "bootstrap/startup_steps.hpp"

#include "ai_config/source.hpp"
#include "domain/agent_v3/history_provider/compaction_tasks.hpp"
#include "domain/chat/server_history_cache.hpp"
#include "domain/chat/turn_task_sets.hpp"
#include "domain/history_v2/history_tasks.hpp"
#include "domain/model/custom_model_proxy.hpp"
#include "domain/model/model_info_sync.hpp"
#include "domain/privacy_mode/privacy_policy_manager.hpp"
#include "domain/snapshot/agent_snapshot_service_impl.hpp"
#include "domain/task/cloud_task_service.hpp"
#include "domain/toolcall/v3_adapter/v3_tool_adapter.hpp"
#include "framework/agent/react_agent.hpp"
#include "infrastructure/dal/backup.hpp"
#include "infrastructure/dal/recovery.hpp"
#include "infrastructure/http/event_stream.hpp"
#include "infrastructure/net_timeout/request_watchdog.hpp"
#include "infrastructure/telemetry/background.hpp"
#include "infrastructure/towel/rpc.hpp"
#include "infrastructure/transport/websocket.hpp"

#include "corvo/base/env.hpp"
#include "corvo/base/log.hpp"
#include "corvo/base/task_set.hpp"
#include "zuka/ipc/ffi.hpp"
#include "zuka/ipc/jsonrpc.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace corvo::bootstrap {

namespace {

// A task set of the library as the shutdown hook sees it.
struct OwnedTasks {
    const char* name;
    std::function<void()> cancel;
    std::function<bool(std::chrono::milliseconds)> wait_idle;
};

OwnedTasks owned(const char* name, base::TaskSet& set) {
    return {name, [&set] { set.cancel_all(); }, [&set](std::chrono::milliseconds ms) { return set.wait_idle(ms); }};
}

// In the order they are awaited: work that ends may still hand a last send to the sets after it.
// The first `starting_sets` start the others' long-running work.
constexpr std::size_t starting_sets = 2;
std::vector<OwnedTasks> library_task_sets() {
    return {
        owned("serving", serving_tasks()),
        owned("start-up", startup_tasks()),
        {"chat turns", chat::cancel_turn_tasks, chat::wait_turn_tasks_idle},
        owned("IPC streams and clients", zuka::rpc::rpc_tasks()),
        owned("IPC connections", towel::connection_tasks()),
        owned("WebSocket connections", transport::connection_tasks()),
        owned("boot configuration stream", ai_config::boot_config_tasks()),
        owned("model sync", model::model_sync_tasks()),
        owned("custom model proxy", model::proxy_manager_tasks()),
        owned("database backup", dal::backup_tasks()),
        owned("event streams", http::stream_tasks()),
        owned("request watchdogs", net_timeout::watchdog_tasks()),
        {"server history builds", chat::cancel_server_history_builds, chat::wait_server_history_builds_idle},
        {"history", history_v2::cancel_history_tasks, history_v2::wait_history_tasks_idle},
        {"v3 history compactions", agent_v3::cancel_history_compactions, agent_v3::wait_history_compactions_idle},
        {"cloud tasks", task::cancel_cloud_task_runs, task::wait_cloud_task_runs_idle},
        owned("agent runs", framework::agent::agent_run_tasks()),
        owned("streamed tool calls", toolcall::v3_adapter::stream_tasks()),
        owned("snapshot clean-up", snapshot::snapshot_clean_up_tasks()),
        {"privacy mode refresh", privacy_mode::cancel_privacy_refresh, privacy_mode::wait_privacy_refresh_idle},
        {"telemetry", telemetry::cancel_background_tasks, telemetry::wait_background_idle},
    };
}

}  // namespace

base::TaskSet& serving_tasks() {
    static auto* set = new base::TaskSet("[Corvo Server]");
    return *set;
}

bool end_library_tasks(std::chrono::milliseconds within) {
    auto sets = library_task_sets();
    const auto deadline = std::chrono::steady_clock::now() + within;
    std::vector<std::string> busy;
    auto left = [&] {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        return std::max(ms, std::chrono::milliseconds(0));
    };
    // Serving and start-up go first: a start-up stopped halfway still starts the loops of the step it
    // was in, and those must be there for the rounds below to cancel.
    for (std::size_t i = 0; i < starting_sets && i < sets.size(); ++i) {
        sets[i].cancel();
        (void)sets[i].wait_idle(left());
    }
    // A second round catches what the first round's endings started.
    for (int round = 0; round < 2; ++round) {
        busy.clear();
        for (auto& set : sets) set.cancel();
        for (auto& set : sets)
            if (!set.wait_idle(left())) busy.emplace_back(set.name);
    }
    if (busy.empty()) return true;
    std::string names;
    for (const auto& name : busy) names += (names.empty() ? "" : ", ") + name;
    CORVO_LOG_ERROR("[Corvo Server] background tasks still running {} ms after shutdown (CORVO_SHUTDOWN_WAIT_MS): {}",
                    within.count(), names);
    return false;
}

void install_shutdown_hook() {
    zuka::ffi::set_shutdown_hook([] {
        // A start stopped while the database recovery runs leaves the original files in place.
        auto wait_ms = base::env_u32(base::read_env_var(base::env::db_recovery_stop_wait_ms)).value_or(10000);
        if (!dal::stop_database_recovery(std::chrono::milliseconds(wait_ms)))
            CORVO_LOG_ERROR("[DB] The database recovery under way did not end within {} ms "
                            "(CORVO_DB_RECOVERY_STOP_WAIT_MS); its files may stay as they are now",
                            wait_ms);
        auto tasks_ms = base::env_u32(base::read_env_var(base::env::shutdown_wait_ms)).value_or(10000);
        (void)end_library_tasks(std::chrono::milliseconds(tasks_ms));
    });
}

}  // namespace corvo::bootstrap
