// Start-up after BP_Initialize: the tracing, HTTP and privacy settings, the steps before the
// domain module, the module itself, the start-up jobs and the serving of the connections.
#include "bootstrap/bootstrap.hpp"

#include "bootstrap/domain_module.hpp"
#include "bootstrap/startup_steps.hpp"
#include "domain/context_resolver/manager.hpp"
#include "domain/chat_turn/chat_turn_repository.hpp"
#include "domain/ckg/ckg_service.hpp"
#include "domain/dynamic_config/dynamic_settings.hpp"
#include "domain/model/local_config_source.hpp"
#include "domain/privacy_mode/privacy_policy_manager.hpp"
#include "domain/toolcall/toolcall_output_file.hpp"
#include "handler/router.hpp"
#include "infrastructure/dal/db_key.hpp"
#include "infrastructure/http/client.hpp"
#include "infrastructure/http/body_limits.hpp"
#include "infrastructure/http/transport.hpp"
#include "infrastructure/net_bridge/host_stream_transport.hpp"
#include "infrastructure/zuka_net/zuka_net_client.hpp"
#include "zuka/ipc/ffi.hpp"
#include "zuka/ipc/host_net.hpp"
#include "infrastructure/telemetry/panic_hook.hpp"
#include "infrastructure/telemetry/privacy.hpp"
#include "infrastructure/tracing/tracing_setup.hpp"
#include "infrastructure/towel/ipc.hpp"
#include "infrastructure/transport/websocket.hpp"

#include "corvo/base/env.hpp"
#include "corvo/base/log.hpp"
#include "corvo/base/task_set.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace corvo::bootstrap {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// The start-up jobs nobody awaits (the legacy import, the knowledge-graph client, the reset of turns
// left running, the clean-up of old tool outputs): owned here and cancelled at BP_Shutdown.
base::TaskSet& startup_tasks() {
    static auto* set = new base::TaskSet("[Corvo Server]");
    return *set;
}

namespace {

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

// The code knowledge graph client connects once the services are made, then its health check
// watches the connection until BP_Shutdown cancels the start-up tasks.
asio::awaitable<void> start_ckg_client(std::shared_ptr<ckg::CKGService> ckg) {
    co_await ckg->create_client();
    co_await ckg->start_health_check();
}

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

boost::asio::awaitable<void> bootstrap(std::shared_ptr<zuka::ipc::IpcServer> server,
                                       std::shared_ptr<ProcessHandles> handles) {
    auto ex = co_await asio::this_coro::executor;
    install_panic_hook();
    install_shutdown_hook();
    // Telemetry spans, the monitoring bridge and, when switched on, the OTLP trace export.
    tracing::TracingSession tracing_session;
    // back-end calls read their time-outs and base URL from the IDE's dynamic configuration
    http::install_http_settings(dynamic_config::dynamic_http_settings());
    // back-end calls go through the host's network stack when the host offers it
    if (zuka::ffi::get_browser_iface(BB_ZUKANET_SERVER_NAME)) {
        CORVO_LOG_INFO("[HTTPClient] back-end calls go through the host's network stack (BB_ZUKANET_SERVER;1.0)");
        http::install_stream_transport(net_bridge::host_stream_transport());
        zuka_net::route_json_calls_through_host();
        // what a host request may hold unread: the bound of a decoded JSON body
        zuka::net::set_unread_limit(http::BodyLimits::from_settings().json_body);
    }
    // while the IDE's privacy mode is on or not known yet, only allow-listed events leave
    telemetry::set_privacy_mode_source(privacy_mode::telemetry_privacy_source());

    co_await init_boot_config();

    std::string key_material = dal::database_key_material();
    auto data_dir = base::read_env_var(base::env::modular_data_dir);
    if (!data_dir) fail("KESTO_MODULAR_DATA_DIR environment variable not set");
    auto db = co_await init_database(*data_dir, key_material);

    init_model_config_cache(*handles->model_config_cache, db);
    co_await init_snapshot_store(db);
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
