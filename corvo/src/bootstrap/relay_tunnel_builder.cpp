#include "bootstrap/relay_tunnel_builder.hpp"

#include "corvo/base/log.hpp"
#include "corvo/base/runtime.hpp"
#include "infrastructure/adapter/custom_model_proxy_client/default_handler.hpp"
#include "domain/adapter/gateway_llm_adapter.hpp"
#include "domain/dynamic_config/dynamic_config_cache.hpp"
#include "infrastructure/http/gateway_config.hpp"
#include "infrastructure/http/header_map.hpp"
#include "infrastructure/http/headers.hpp"
#include "infrastructure/relay_tunnel/relay_tunnel.hpp"

#include <algorithm>
#include <cctype>

namespace corvo::bootstrap {

namespace asio = boost::asio;

namespace {

class RelayProxyTunnel final : public model::ProxyTunnel {
public:
    explicit RelayProxyTunnel(std::shared_ptr<relay::RelayTunnel> tunnel) : tunnel_(std::move(tunnel)) {}
    // A tunnel the manager lets go of without shutting it down leaves no connection behind.
    ~RelayProxyTunnel() override { tunnel_->abandon(); }
    const std::string& tunnel_id() const override { return tunnel_->tunnel_id(); }
    asio::awaitable<bool> is_healthy() override { co_return co_await tunnel_->is_healthy(); }
    asio::awaitable<std::expected<void, std::string>> reconnect(std::string reason) override {
        co_return co_await tunnel_->reconnect(std::move(reason));
    }
    asio::awaitable<std::expected<void, std::string>> shutdown() override { co_return co_await tunnel_->shutdown(); }

private:
    std::shared_ptr<relay::RelayTunnel> tunnel_;
};

// Visible ASCII and tabs only.
bool header_text(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](unsigned char c) { return c == '\t' || (c >= 0x20 && c < 0x7f); });
}

asio::awaitable<std::expected<std::unique_ptr<model::ProxyTunnel>, base::Status>> build(model::ProxyClientConfig config) {
    using Result = std::expected<std::unique_ptr<model::ProxyTunnel>, base::Status>;
    if (config.ws_domain.empty()) {
        CORVO_LOG_ERROR("Custom model proxy WS host not configured");
        co_return Result(std::unexpected(base::Status{model::proxy_manager_error_code,
                                                      "Custom model proxy WS host not configured"}));
    }
    relay::RelayTunnelConfig relay;
    relay.base_url = config.ws_domain.find("://") == std::string::npos ? "wss://" + config.ws_domain : config.ws_domain;
    http::HeaderMap headers;
    for (auto& [name, value] : config.headers) {
        if (!header_text(value)) continue;
        std::string lower = name;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        headers.insert(std::move(lower), value);
    }
    relay.headers = headers.entries();
    relay.handler = std::make_shared<custom_model_proxy_client::DefaultHandler>(base::task_runtime().executor());
    auto building = relay::build_relay_tunnel(std::move(relay));
    auto built = co_await std::move(building);
    if (!built) {
        CORVO_LOG_ERROR("Failed to build custom model proxy tunnel: {}", built.error());
        co_return Result(std::unexpected(base::Status{model::proxy_manager_error_code,
                                                      "Failed to initialize custom model proxy client: " + built.error()}));
    }
    CORVO_LOG_INFO("Custom model proxy client initialized successfully for user: {}", config.user_id);
    co_return Result(std::make_unique<RelayProxyTunnel>(std::move(*built)));
}

}  // namespace

model::ProxyTunnelBuilder relay_tunnel_builder() { return build; }

asio::awaitable<std::optional<dynamic_config::CustomModelFallbackConfig>> get_custom_model_fallback_config(
    chat::AgentContext context) {
    auto config = co_await dynamic_config::get_dynamic_config_with_fetch(std::move(context));
    if (!config) {
        CORVO_LOG_WARN("[CustomModelProxy] get_custom_model_fallback_config error: {}", config.error().display());
        co_return std::nullopt;
    }
    co_return std::move(config->kesto_app.custom_model_fallback_config);
}

asio::awaitable<std::expected<std::string, base::Status>> custom_model_tunnel_id(
    std::shared_ptr<model::CustomModelProxy> proxy, chat::AgentContext context, FallbackConfigSource fallback) {
    http::HTTPClient client = adapter::new_gateway_client(context);
    model::ProxyClientConfig config;
    config.user_id = context.user_info.user_id;
    config.ws_domain = http::llm_api_paths().ws_domain.value_or("");
    for (const auto& [name, value] : http::build_common_headers(client)) config.headers.emplace_back(name, value);
    config.region = context.user_info.region;
    config.scope = context.user_info.scope;
    if (fallback) {
        config.fallback = co_await fallback(context);
    } else {
        config.fallback = co_await get_custom_model_fallback_config(context);
    }
    auto ensuring = proxy->ensure_initialize_custom_model_proxy(std::move(config));
    auto tunnel = co_await std::move(ensuring);
    if (!tunnel) co_return std::unexpected(std::move(tunnel.error()));
    co_return std::move(tunnel->tunnel_id);
}

}  // namespace corvo::bootstrap
