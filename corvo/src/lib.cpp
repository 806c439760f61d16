// The library's exported entry points.

#include "ai_config/source.hpp"
#include "bootstrap/bootstrap.hpp"
#include "bootstrap/watcher.hpp"

#include "corvo/base/env.hpp"
#include "corvo/base/json_text.hpp"
#include "corvo/base/log.hpp"
#include "corvo/base/memory.hpp"
#include "corvo/base/runtime.hpp"
#include "corvo/base/trace.hpp"
#include "zuka/ipc/ffi.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace {

// The count of completed BP_Shutdown calls when BP_Initialize first ran.
constexpr std::uint64_t not_started = ~std::uint64_t{0};
std::atomic<std::uint64_t> started_after{not_started};

// Start-up and then the service, until BP_Shutdown cancels it. A failure ends the process a second
// later, from the runtime, so the lines logged here reach the log first.
boost::asio::awaitable<void> run_bootstrap(std::shared_ptr<zuka::ipc::IpcServer> server,
                                           std::shared_ptr<corvo::bootstrap::ProcessHandles> handles) {
    std::optional<std::string> failure;
    try {
        co_await corvo::bootstrap::bootstrap(std::move(server), std::move(handles));
    } catch (const std::exception& ex) {
        failure = ex.what();
    } catch (...) {
        failure = "";
    }
    if (!failure) co_return;
    auto state = co_await boost::asio::this_coro::cancellation_state;
    if (state.cancelled() != boost::asio::cancellation_type::none) co_return;  // stopped by BP_Shutdown
    if (failure->empty())
        CORVO_LOG_ERROR("[Corvo Server] FATAL ERROR: Task panicked");
    else
        CORVO_LOG_ERROR("[Corvo Server] FATAL ERROR: Task panicked: {}", *failure);
    auto timer = std::make_shared<boost::asio::steady_timer>(corvo::base::task_runtime().io(), std::chrono::seconds(1));
    timer->async_wait([timer](const boost::system::error_code&) {
        std::fflush(nullptr);
        std::_Exit(1);
    });
}

std::int32_t initialize(std::int32_t module, BB_GetInterfaceFn getter) {
    using namespace corvo;
    CORVO_LOG_INFO("BP_Initialize called");
    base::print_stdout("BP_Initialize called");
    const std::uint64_t shutdowns = zuka::ffi::shutdowns_completed();
    if (std::uint64_t since = not_started; !started_after.compare_exchange_strong(since, shutdowns)) {
        if (since == shutdowns) {
            CORVO_LOG_WARN("BP_Initialize called again; the library is already running");
            return 0;
        }
        // The services made at the first start hold process-wide state that BP_Shutdown has ended
        // for good; only a fresh load of the library starts them again.
        CORVO_LOG_ERROR("BP_Initialize after BP_Shutdown: the library cannot start again in this process "
                        "(the host has to load it in a new process)");
        return 1;
    }
    // The secrets are read once and then gone from the environment, so that no command the
    // library runs finds them in its parent's.
    base::take_library_secrets();
    zuka::ffi::set_host_getter(getter);
    base::return_large_blocks_when_freed();
    base::bound_thread_heaps();
    {
        base::Span span("bp_initialize");
        span.record("module", std::to_string(module));
        zuka::ffi::init_frame(module);
    }
    auto& runtime = base::task_runtime();
    // The composition root's handles, shared by the boot configuration watcher and start-up.
    auto handles = bootstrap::make_process_handles(runtime.executor());

    // The boot configuration source connects while the host waits, at most 3 seconds.
    {
        ai_config::BootConfigCallback callback = bootstrap::boot_config_watcher(handles);
        auto connected =
            boost::asio::co_spawn(runtime.io(), ai_config::register_boot_config_callback(std::move(callback)),
                                  boost::asio::use_future);
        if (connected.wait_for(std::chrono::seconds(3)) != std::future_status::ready) {
            std::string line = "zuka ipc source initialization timeout: Elapsed(())";
            CORVO_LOG_ERROR("{}", line);
            base::print_stdout(line);
            std::fflush(nullptr);
            std::_Exit(1);
        }
        auto r = connected.get();
        if (!r) {
            std::string line = "zuka ipc source initialization failed: " + r.error();
            CORVO_LOG_ERROR("{}", line);
            base::print_stdout(line);
            std::fflush(nullptr);
            std::_Exit(1);
        }
        CORVO_LOG_INFO("zuka ipc source initialized");
        base::print_stdout("zuka ipc source initialized");
    }

    base::print_stdout("[zuka_ipc] init_zuka_ipc: spawning server task");
    auto dir = base::read_env_var(base::env::runtime_dir);
    base::print_stdout("[zuka_ipc] run_server, ZUKA_RUNTIME_DIR: " +
                       (dir ? "Ok(" + json::debug_quoted(*dir) + ")" : std::string("Err(NotPresent)")));
    std::string service = base::env_or(base::env::ipc_service_name, "corvo");

    std::shared_ptr<zuka::ipc::IpcServer> server;
    if (zuka::ffi::get_browser_iface(BB_IPC_SERVER_NAME)) {
        auto created = zuka::ffi::create_browser_server(service);
        if (!created) {
            CORVO_LOG_ERROR("[zuka_ipc] serve failed: {}", created.error());
            CORVO_LOG_ERROR("[zuka_ipc] init_zuka_ffi_server failed: {}", created.error());
            return 0;
        }
        server = std::move(*created);
        base::print_stdout("[zuka_ipc] server started on service: " + service);
    } else {
        CORVO_LOG_INFO("[zuka_ipc] the host offers no IPC server; requests will be served over WebSocket");
    }
    base::print_stdout("init_zuka_ffi_server srv");
    // In place before start-up runs: a BP_Shutdown that comes first still ends it.
    bootstrap::install_shutdown_hook();
    // On the runtime itself, not a strand: start-up hands its executor on to the work it starts.
    bootstrap::serving_tasks().spawn(run_bootstrap(std::move(server), std::move(handles)), runtime.executor());
    base::print_stdout("corvo initialized");
    CORVO_LOG_INFO("BP_Initialize completed");
    return 0;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int32_t BP_Initialize(int32_t module, BB_GetInterfaceFn getter) {
    try {
        std::lock_guard lifecycle(zuka::ffi::lifecycle_mutex());
        return initialize(module, getter);
    } catch (const std::exception& e) {
        try {
            CORVO_LOG_ERROR("BP_Initialize failed: {}", e.what());
        } catch (...) {
        }
    } catch (...) {
    }
    return 0;
}

// Exported for hosts that look them up; they do nothing. The last three are one function.
__attribute__((visibility("default"))) void corvo_ipc_init(void) noexcept {}
__attribute__((visibility("default"))) void corvo_ipc_connect(void) noexcept {}
__attribute__((visibility("default"), alias("corvo_ipc_connect"))) void corvo_ipc_disconnect(void) noexcept;
__attribute__((visibility("default"), alias("corvo_ipc_connect"))) void corvo_ipc_recv(void) noexcept;

}  // extern "C"
