/*
 * Chooses the settings source an HTTP client reads, and turns a failed time-out read into a
 * default record. The installed source sits in one mutex-guarded slot; a client keeps the pointer
 * it got when made, so a later install leaves existing clients unchanged.
 */
#include "infrastructure/http/client.hpp"

#include "corvo/base/log.hpp"

#include <mutex>

namespace corvo::http {

namespace {

class FixedSettings final : public HttpSettings {
public:
    FixedSettings(bool dcdn, HTTPTimeoutConfig t) : dcdn_(dcdn), timeouts_(std::move(t)) {}
    boost::asio::awaitable<std::expected<bool, std::string>> remote_dcdn_domain(ClientContext,
                                                                               std::chrono::milliseconds) override {
        co_return dcdn_;
    }
    boost::asio::awaitable<std::expected<HTTPTimeoutConfig, std::string>> timeout_config(
        ClientContext) override {
        co_return timeouts_;
    }

private:
    bool dcdn_;
    HTTPTimeoutConfig timeouts_;
};

}  // namespace

std::shared_ptr<HttpSettings> fixed_http_settings(bool remote_dcdn_domain, HTTPTimeoutConfig timeouts) {
    return std::make_shared<FixedSettings>(remote_dcdn_domain, std::move(timeouts));
}

namespace {

std::mutex installed_lock;
// Built on first use; the reference is used only while installed_lock is held.
std::shared_ptr<HttpSettings>& installed_slot() {
    static std::shared_ptr<HttpSettings> slot;
    return slot;
}

}  // namespace

void install_http_settings(std::shared_ptr<HttpSettings> settings) {
    std::lock_guard lock(installed_lock);
    installed_slot() = std::move(settings);
}

std::shared_ptr<HttpSettings> installed_http_settings() {
    {
        std::lock_guard lock(installed_lock);
        // The result is copied before the lock is released, so a concurrent install cannot replace
        // the pointer mid-copy.
        if (installed_slot()) return installed_slot();
    }
    // Also reached after a null install; each call makes a new object.
    return fixed_http_settings();
}

// An explicit null `s` falls back too, keeping `settings` non-null.
HTTPClient::HTTPClient(ClientContext ctx, LlmApiPaths paths, std::shared_ptr<HttpSettings> s)
    : context(std::move(ctx)), api_paths(std::move(paths)), settings(s ? std::move(s) : installed_http_settings()) {}

// Taken by value: the coroutine frame keeps the settings source alive across the wait.
boost::asio::awaitable<HTTPTimeoutConfig> get_timeout_config(HTTPClient client) {
    auto config = co_await client.settings->timeout_config(client.context);
    if (config) co_return std::move(*config);
    CORVO_LOG_WARN("[HTTPClient] get_timeout_config error: {}", config.error());
    co_return HTTPTimeoutConfig{};
}

}  // namespace corvo::http
