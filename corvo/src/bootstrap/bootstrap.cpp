#include "bootstrap/bootstrap.hpp"

#include "ai_config/source.hpp"
#include "bootstrap/domain_module.hpp"
#include "domain/task/cloud_task_service.hpp"
#include "domain/context_resolver/manager.hpp"
#include "bootstrap/legacy_import.hpp"
#include "bootstrap/manager_monitor.hpp"
#include "domain/chat_turn/chat_turn_repository.hpp"
#include "domain/ckg/ckg_service.hpp"
#include "domain/dynamic_config/dynamic_settings.hpp"
#include "domain/chat/server_history_cache.hpp"
#include "domain/chat/turn_task_sets.hpp"
#include "domain/agent_v3/history_provider/compaction_tasks.hpp"
#include "domain/history_v2/history_tasks.hpp"
#include "domain/model/local_config_source.hpp"
#include "domain/model/model_info_sync.hpp"
#include "domain/model/model_config_cache.hpp"
#include "domain/privacy_mode/privacy_policy_manager.hpp"
#include "domain/sandbox/sandbox_cells.hpp"
#include "domain/snapshot/snapshot_store.hpp"
#include "domain/toolcall/toolcall_output_file.hpp"
#include "domain/toolcall/v3_adapter/v3_tool_adapter.hpp"
#include "handler/router.hpp"
#include "infrastructure/dal/backup.hpp"
#include "infrastructure/dal/connection.hpp"
#include "infrastructure/dal/initializer.hpp"
#include "infrastructure/dal/recovery.hpp"
#include "infrastructure/http/client.hpp"
#include "infrastructure/net_timeout/request_watchdog.hpp"
#include "infrastructure/telemetry/background.hpp"
#include "infrastructure/telemetry/drelm_event.hpp"
#include "infrastructure/telemetry/panic_hook.hpp"
#include "infrastructure/telemetry/privacy.hpp"
#include "infrastructure/tracing/tracing_setup.hpp"
#include "infrastructure/towel/ipc.hpp"
#include "infrastructure/towel/rpc.hpp"
#include "infrastructure/transport/websocket.hpp"
#include "infrastructure/util/utc_date_time.hpp"

#include "corvo/base/deadline.hpp"
#include "corvo/base/env.hpp"
#include "corvo/base/log.hpp"
#include "corvo/base/runtime.hpp"
#include "corvo/base/task_set.hpp"
#include "zuka/ipc/ffi.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace corvo::bootstrap {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;

namespace {

// The start-up jobs nobody awaits (the legacy import, the knowledge-graph client, the reset of turns
// left running, the clean-up of old tool outputs): owned here and cancelled at BP_Shutdown.
base::TaskSet& startup_tasks() {
    static auto* set = new base::TaskSet("[Corvo Server]");
    return *set;
}

constexpr int boot_config_attempts = 3;
constexpr auto boot_config_attempt_limit = std::chrono::seconds(5);

[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

std::string required_env(base::EnvVar var) {
    auto v = base::read_env_var(var);
    if (!v) fail(std::string(var.name) + " environment variable not set");
    return *v;
}

asio::awaitable<std::expected<void, std::string>> boot_config_attempt() {
    if (ai_config::boot_config_installed()) co_return std::expected<void, std::string>{};
    auto source = co_await ai_config::connect_boot_config_source();
    if (!source) co_return std::unexpected(std::move(source.error()));
    auto config = co_await (*source)->fetch_boot_config();
    if (!config) co_return std::unexpected(std::move(config.error()));
    ai_config::install_boot_config(std::move(*config));
    co_return std::expected<void, std::string>{};
}

asio::awaitable<void> init_boot_config() {
    auto ex = co_await asio::this_coro::executor;
    std::uint64_t delay = 1;
    for (int attempt = 1; attempt <= boot_config_attempts; ++attempt) {
        CORVO_LOG_INFO("[Corvo Server] initializing boot config (attempt {}/{})", attempt, boot_config_attempts);
        auto work = boot_config_attempt();
        auto outcome = co_await base::within(boot_config_attempt_limit, std::move(work));
        bool timed_out = !outcome;
        std::string error;
        if (!timed_out) {
            auto& r = *outcome;
            if (r) {
                CORVO_LOG_INFO("[Corvo Server] boot config inited");
                co_return;
            }
            error = r.error();
        }
        if (attempt < boot_config_attempts) {
            if (timed_out)
                CORVO_LOG_WARN(
                    "[Corvo Server] boot config fetch timeout on attempt {} ({}s per attempt). Retrying after {}s...",
                    attempt, boot_config_attempt_limit.count(), delay);
            else
                CORVO_LOG_WARN("[Corvo Server] boot config fetch error on attempt {}: {}. Retrying after {}s...",
                               attempt, error, delay);
            asio::steady_timer wait(ex, std::chrono::seconds(delay));
            co_await wait.async_wait(asio::use_awaitable);
            delay = std::min<std::uint64_t>(delay * 2, 30);
            continue;
        }
        if (timed_out)
            CORVO_LOG_ERROR("[Corvo Server] boot config fetch timeout after {} attempts ({}s per attempt)",
                            boot_config_attempts, boot_config_attempt_limit.count());
        else
            CORVO_LOG_ERROR("[Corvo Server] boot config fetch failed after {} attempts: {}", boot_config_attempts,
                            error);
        std::fflush(nullptr);
        std::_Exit(1);
    }
}

asio::awaitable<dal::AgentDbConnection> init_database(std::string data_dir, std::string key_material) {
    CORVO_LOG_INFO("[Corvo Server] Initializing database");
    fs::path folder = fs::path(data_dir) / "corvo";
    dal::DatabaseInitializer init;
    init.db_path = (folder / "database.db").string();
    init.backup_db_path = (folder / "database.backup.db").string();
    init.recovery_db_path = (folder / "database.recovery.db").string();
    init.key = key_material;
    std::string db_path = init.db_path;
    auto r = co_await dal::initialize_with_recovery(std::move(init));
    if (!r) {
        std::error_code ec;
        auto size = fs::file_size(db_path, ec);
        fail("[Corvo Server] Failed to initialize database " + r.error().display() +
             ", db_size=" + std::to_string(ec ? 0 : size));
    }
    CORVO_LOG_INFO("[Corvo Server] database initialized successfully");
    co_return std::move(*r);
}

void init_model_config_cache(model::ModelConfigDbCacheCell& cell, const dal::AgentDbConnection& db) {
    CORVO_LOG_INFO("[Corvo Server] Initializing model config db cache");
    auto made = cell.init(db);
    if (!made) {
        CORVO_LOG_ERROR("[Corvo Server] Failed to initialize model config db cache: {}", made.error());
        return;
    }
    CORVO_LOG_INFO("[Corvo Server] Model config db cache initialized successfully");
}

// The snapshot database, kept open by the caller; none when it could not be opened.
asio::awaitable<std::shared_ptr<dal::Connection>> init_snapshot_store(std::string key_material) {
    CORVO_LOG_INFO("[Corvo Server] initializing snapshot_db_and_file");
    telemetry::DrelmTimer timer{std::chrono::steady_clock::now()};
    std::string db_path = required_env(base::env::snapshot_db_path);
    std::string file_dir = required_env(base::env::file_base_dir);
    db_path = dal::build_database_url(db_path);
    auto r = co_await snapshot::init_snapshot_db_and_file(std::move(db_path), std::move(file_dir), key_material);
    if (r) {
        CORVO_LOG_INFO("[Corvo Server] snapshot_db_and_file initialized successfully");
        co_return std::move(*r);
    }
    telemetry::DbDrelmEvent event{std::string(telemetry::kesto_corvo_db_error), {r.error(), telemetry::DrelmEventStatus::Failed, "init", ""}};
    telemetry::end_drelm_event_without_context(timer, event);
    CORVO_LOG_ERROR("[Corvo Server] Failed to initialize snapshot_db_and_file: {}", r.error());
    co_return nullptr;
}

asio::awaitable<void> init_sandbox_folder() {
    auto data_dir = base::read_env_var(base::env::modular_data_dir);
    if (!data_dir) fail("KESTO_MODULAR_DATA_DIR environment variable not set");
    std::string folder = (fs::path(*data_dir) / "corvo" / "sandbox").string();
    auto job = [folder] {
        std::error_code ec;
        if (!fs::exists(folder, ec)) fs::create_directories(folder, ec);
        return 0;
    };
    co_await base::run_blocking(std::move(job));
    sandbox_cells::set_sandbox_storage(folder);
}

void start_legacy_import(asio::any_io_executor ex) {
    auto data_dir = base::read_env_var(base::env::modular_data_dir);
    if (!data_dir) fail("KESTO_MODULAR_DATA_DIR environment variable should be set");
    std::string legacy_db = *data_dir + "/ai-chat/database.db";
    std::string legacy_snapshots = *data_dir + "/ai-chat/snapshot";
    std::string key = legacy_database_key();
    std::string destination = base::env_or(base::env::file_base_dir, "");
    std::error_code ec;
    if (fs::exists(fs::symlink_status(legacy_db, ec))) {
        CORVO_LOG_INFO("[Corvo Server] migrating ai-chat snapshot db and file");
        startup_tasks().spawn(migrate_legacy_chat_data(legacy_db, key, legacy_snapshots, destination), ex);
    } else {
        CORVO_LOG_INFO("[Corvo Server] ai-chat database not exists, skip migrating");
    }
}

// Watches the manager named by KESTO_MANAGER_PID for the rest of the process's life; without a pid
// text no watchdog runs.
void start_manager_monitor() {
    CORVO_LOG_INFO("[Corvo Server] start manager monitor");
    auto pid = base::read_env_var(base::env::manager_pid);
    std::uint64_t seconds = base::env_u64(base::read_env_var(base::env::manager_monitor_sleep_seconds)).value_or(15);
    if (pid && !pid->empty()) {
        static std::unique_ptr<ManagerWatchdog> watchdog;
        static std::mutex m;
        std::lock_guard lock(m);
        if (!watchdog) {
            std::string line = "[" + util::to_local_display(util::UtcDateTime::now()) +
                               "] Manager monitor thread started, pid_str: " + *pid +
                               ", check interval: " + std::to_string(seconds) + "s\n";
            std::fputs(line.c_str(), stderr);
            std::fflush(stderr);
            auto interval = std::chrono::seconds(
                static_cast<std::int64_t>(std::min<std::uint64_t>(seconds, std::chrono::seconds::max().count())));
            try {
                watchdog = std::make_unique<ManagerWatchdog>(*pid, interval, exit_after_manager);
            } catch (const std::system_error&) {
                fail("failed to spawn thread");
            }
        }
    }
    CORVO_LOG_INFO("[Corvo Server] start manager monitor successfully");
}

asio::awaitable<void> reset_in_progress_sessions(std::shared_ptr<chat_turn::ChatTurnRepository> repo) {
    constexpr std::uint64_t limit = 30;
    std::vector<chat_turn::ChatTurnStatus> statuses{chat_turn::ChatTurnStatus::in_progress,
                                                    chat_turn::ChatTurnStatus::queuing};
    // Every turn left running that this process did not start is an earlier process's.
    auto r = co_await repo->update_stale_turn_status(std::move(statuses), chat_turn::ChatTurnStatus::canceled, limit,
                                                    std::nullopt);
    if (r)
        CORVO_LOG_INFO(
            "[Corvo Server] Successfully reset {} in-progress sessions to canceled state (limit: {}, ordered by latest "
            "updated_at)",
            *r, limit);
    else
        CORVO_LOG_ERROR("[Corvo Server] Failed to reset in-progress sessions: {}", r.error().text());
}

// The code knowledge graph client connects once the services are made; the health check is not
// part of this build yet.
asio::awaitable<void> start_ckg_client(std::shared_ptr<ckg::CKGService> ckg) { co_await ckg->create_client(); }

asio::awaitable<void> serve(std::shared_ptr<zuka::ipc::IpcServer> server,
                            std::shared_ptr<const handler::ServiceModule> services) {
    auto context = handler::make_dispatcher(
        std::make_shared<const handler::HandlerContext>(handler::HandlerContext{std::move(services)}));
    if (server) {
        CORVO_LOG_INFO("[Corvo Server] start ipc server");
        co_await towel::serve_ipc_connections(std::move(server), context);
        co_return;
    }
    CORVO_LOG_INFO("[Corvo Server] start websocket server");
    auto r = co_await transport::start_websocket_server(context);
    if (!r) CORVO_LOG_ERROR("[Corvo Server] failed to start server: {}", r.error().debug());
}

void install_panic_hook() {
    static std::once_flag once;
    std::call_once(once, [] {
        std::set_terminate([] {
            std::optional<std::string> message;
            try {
                if (auto e = std::current_exception()) std::rethrow_exception(e);
                CORVO_LOG_ERROR("[Corvo Server] corvo panicked");
            } catch (const std::exception& e) {
                message = e.what();
                CORVO_LOG_ERROR("[Corvo Server] corvo panicked: {}", e.what());
            } catch (...) {
                CORVO_LOG_ERROR("[Corvo Server] corvo panicked");
            }
            // The panic file, the two telemetry records and the line on standard error.
            telemetry::process_runtime_panic(telemetry::PanicInfo{std::move(message), "<unknown>", 0, 0}, "corvo");
            std::fflush(nullptr);
            std::_Exit(1);
        });
    });
}

}  // namespace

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
        owned("IPC connections", towel::connection_tasks()),
        owned("WebSocket connections", transport::connection_tasks()),
        owned("boot configuration stream", ai_config::boot_config_tasks()),
        owned("model sync", model::model_sync_tasks()),
        owned("database backup", dal::backup_tasks()),
        owned("request watchdogs", net_timeout::watchdog_tasks()),
        {"server history builds", chat::cancel_server_history_builds, chat::wait_server_history_builds_idle},
        {"history", history_v2::cancel_history_tasks, history_v2::wait_history_tasks_idle},
        {"v3 history compactions", agent_v3::cancel_history_compactions, agent_v3::wait_history_compactions_idle},
        {"cloud tasks", task::cancel_cloud_task_runs, task::wait_cloud_task_runs_idle},
        owned("streamed tool calls", toolcall::v3_adapter::stream_tasks()),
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

boost::asio::awaitable<void> bootstrap(std::shared_ptr<zuka::ipc::IpcServer> server,
                                       std::shared_ptr<ProcessHandles> handles) {
    auto ex = co_await asio::this_coro::executor;
    install_panic_hook();
    install_shutdown_hook();
    // Telemetry spans, the monitoring bridge and, when switched on, the OTLP trace export.
    tracing::TracingSession tracing_session;
    // back-end calls read their time-outs and base URL from the IDE's dynamic configuration
    http::install_http_settings(dynamic_config::dynamic_http_settings());
    // while the IDE's privacy mode is on or not known yet, only allow-listed events leave
    telemetry::set_privacy_mode_source(privacy_mode::telemetry_privacy_source());

    co_await init_boot_config();

    std::string key_material = dal::database_key_material();
    auto data_dir = base::read_env_var(base::env::modular_data_dir);
    if (!data_dir) fail("KESTO_MODULAR_DATA_DIR environment variable not set");
    auto db = co_await init_database(*data_dir, key_material);

    init_model_config_cache(*handles->model_config_cache, db);
    auto snapshot_db = co_await init_snapshot_store(key_material);  // open while serving
    co_await init_sandbox_folder();
    CORVO_LOG_INFO("[Corvo Server] CLOUD_TOOLS_LIST len {}", 0);
    start_legacy_import(ex);
    start_manager_monitor();

    auto config_repository = co_await model::open_local_config_repository();
    ModuleInputs inputs{handles, std::move(config_repository)};
    auto services = global_module(db, inputs);
    context_resolver::install_resolver_module(services);
    startup_tasks().spawn(start_ckg_client(services->get_global<std::shared_ptr<ckg::CKGService>>()), ex);
    CORVO_LOG_INFO("[Corvo Server] Resetting in-progress sessions");
    auto turns = services->get_global<std::shared_ptr<chat_turn::ChatTurnRepository>>();
    startup_tasks().spawn(reset_in_progress_sessions(std::move(turns)), ex);
    CORVO_LOG_INFO("[Corvo Server] Cleaning up expired toolcall output files");
    startup_tasks().spawn(toolcall::cleanup_toolcall_output_files(), ex);

    co_await serve(std::move(server), std::move(services));
    CORVO_LOG_INFO("[Corvo Server] exited!");
}

}  // namespace corvo::bootstrap
