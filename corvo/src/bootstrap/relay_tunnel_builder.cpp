/*
 * Connects the custom-model proxy to the relay tunnel. A request's identity, headers and fallback
 * settings are gathered into one config for the proxy; the builder turns such a config into a
 * relay client and wraps its tunnel in the interface the proxy works with. Tunnel errors travel
 * back as values, while a failed fallback lookup costs only the fallback settings.
 */
#include "bootstrap/relay_tunnel_builder.hpp"

#include "corvo/base/log.hpp"
#include "corvo/base/runtime.hpp"
#include "infrastructure/adapter/custom_model_proxy_client/init_custom_model_proxy_client.hpp"
#include "domain/adapter/gateway_llm_adapter.hpp"
#include "domain/dynamic_config/dynamic_config_cache.hpp"
#include "infrastructure/http/gateway_config.hpp"
#include "infrastructure/http/headers.hpp"
#include "infrastructure/relay_tunnel/relay_tunnel.hpp"


namespace corvo::bootstrap {

namespace asio = boost::asio;

namespace {

// Destruction abandons the tunnel even after shutdown() has run, since nothing here records that
// call.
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

// The config's region and scope are not passed on to the relay client, and the base URL comes from
// the API paths rather than from the config.
asio::awaitable<std::expected<std::unique_ptr<model::ProxyTunnel>, base::Status>> build(model::ProxyClientConfig config) {
    using Result = std::expected<std::unique_ptr<model::ProxyTunnel>, base::Status>;
    custom_model_proxy_client::ProxyClientInitRequest request;
    request.headers = std::move(config.headers);
    request.user_id = std::move(config.user_id);
    request.fallback_config = std::move(config.fallback);
    request.ws_domain = std::move(config.ws_domain);
    request.http_base_url = http::llm_api_paths().base_url;
    auto initialising = custom_model_proxy_client::init_custom_model_proxy_client(std::move(request));
    auto client = co_await std::move(initialising);
    if (!client) co_return Result(std::unexpected(std::move(client.error())));
    co_return Result(std::make_unique<RelayProxyTunnel>(std::move(client->tunnel)));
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
    // An absent section gives the same nullopt as the failed read above, so only the warning in
    // the log tells the two apart.
    co_return std::move(config->kesto_app.custom_model_fallback_config);
}

asio::awaitable<std::expected<std::string, base::Status>> custom_model_tunnel_id(
    std::shared_ptr<model::CustomModelProxy> proxy, chat::AgentContext context, FallbackConfigSource fallback) {
    http::HTTPClient client = adapter::new_gateway_client(context);
    model::ProxyClientConfig config;
    config.user_id = context.user_info.user_id;
    // An unset host becomes an empty string here; rejecting it is left to the tunnel builder.
    config.ws_domain = http::llm_api_paths().ws_domain.value_or("");
    for (const auto& [name, value] : http::build_common_headers(client)) config.headers.emplace_back(name, value);
    config.region = context.user_info.region;
    config.scope = context.user_info.scope;
    // An empty std::function tests false, so the default argument selects the dynamic
    // configuration. The settings are looked up on every call, before the proxy is asked and so
    // even when it already has a tunnel.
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
