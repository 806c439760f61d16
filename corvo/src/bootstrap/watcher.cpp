/*
 * Reacts to a new boot configuration. The callback shares ownership of the handles and starts one
 * coroutine per change, which works through its steps in order and reports success even when
 * closing the proxy client failed.
 */
#include "bootstrap/watcher.hpp"

#include "corvo/base/json_text.hpp"
#include "corvo/base/log.hpp"

namespace corvo::bootstrap {

boost::asio::awaitable<std::expected<void, std::string>> watch_boot_config(ai_config::BootConfig config,
                                                                           std::shared_ptr<const ProcessHandles> handles) {
    auto closed = co_await handles->custom_model_proxy->close_custom_model_proxy_client();
    if (closed)
        CORVO_LOG_INFO("zuka ipc source closed due boot config changed Ok(())");
    else
        CORVO_LOG_INFO("zuka ipc source closed due boot config changed Err(SystemError {{ code: {}, message: {} }})",
                       closed.error().code, json::debug_quoted(closed.error().message));
    if (!config.user_info) {
        handles->model_sync_control->pause_model_syncing();
        CORVO_LOG_INFO("boot config indicates logged out, pause model syncing");
    }
    // Comes last, so that waiters wake after the proxy close has been tried and any pause is set.
    ai_config::boot_config_changed().notify_all();
    co_return std::expected<void, std::string>{};
}

ai_config::BootConfigCallback boot_config_watcher(std::shared_ptr<const ProcessHandles> handles) {
    return [handles = std::move(handles)](ai_config::BootConfig config) {
        // `handles` is copied, not moved, because the callback may be called again.
        return watch_boot_config(std::move(config), handles);
    };
}

}  // namespace corvo::bootstrap
