#include "bootstrap/watcher.hpp"

#include "ai_config/source.hpp"
#include "domain/model/custom_model_proxy.hpp"
#include "domain/model/model_sync_control.hpp"

#include "corvo/base/json_text.hpp"
#include "corvo/base/log.hpp"

namespace corvo::bootstrap {

boost::asio::awaitable<std::expected<void, std::string>> watch_boot_config(ai_config::BootConfig config) {
    auto closed = co_await model::close_custom_model_proxy_client();
    if (closed)
        CORVO_LOG_INFO("zuka ipc source closed due boot config changed Ok(())");
    else
        CORVO_LOG_INFO("zuka ipc source closed due boot config changed Err(SystemError {{ code: {}, message: {} }})",
                       closed.error().code, json::debug_quoted(closed.error().message));
    if (!config.user_info) {
        model::pause_model_syncing();
        CORVO_LOG_INFO("boot config indicates logged out, pause model syncing");
    }
    ai_config::boot_config_changed().notify_all();
    co_return std::expected<void, std::string>{};
}

}  // namespace corvo::bootstrap
