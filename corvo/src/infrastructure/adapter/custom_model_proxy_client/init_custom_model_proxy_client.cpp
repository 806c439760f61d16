#include "infrastructure/adapter/custom_model_proxy_client/init_custom_model_proxy_client.hpp"
#include "infrastructure/adapter/custom_model_proxy_client/default_handler.hpp"
#include "infrastructure/adapter/net_bridge_http_client/net_bridge_http_client.hpp"
#include "infrastructure/relay_tunnel/relay_socket.hpp"

#include "corvo/base/log.hpp"
#include "corvo/base/runtime.hpp"
#include "infrastructure/http/header_map.hpp"

#include <algorithm>
#include <cctype>

namespace corvo::custom_model_proxy_client {

namespace asio = boost::asio;

namespace {

// Visible ASCII and tabs only.
bool header_text(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](unsigned char c) { return c == '\t' || (c >= 0x20 && c < 0x7f); });
}

}  // namespace

std::vector<std::pair<std::string, std::string>> tunnel_headers(const std::vector<std::pair<std::string, std::string>>& headers) {
    http::HeaderMap map;
    for (const auto& [name, value] : headers) {
        if (!header_text(value)) continue;
        std::string lower = name;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        map.insert(std::move(lower), value);
    }
    return map.entries();
}

relay::HttpFallbackConfig fallback_settings(const std::optional<dynamic_config::CustomModelFallbackConfig>& given,
                                            std::string base_url,
                                            std::vector<std::pair<std::string, std::string>> headers) {
    relay::HttpFallbackConfig out;
    out.base_url = std::move(base_url);
    out.headers = std::move(headers);
    if (!given) return out;
    out.enabled = given->enabled;
    if (given->poll_interval_ms != 0) out.poll_interval_ms = given->poll_interval_ms;
    if (given->flush_interval_ms != 0) out.flush_interval_ms = given->flush_interval_ms;
    out.flush_count_threshold = given->flush_count_threshold;
    out.max_send_retries = given->max_send_retries;
    return out;
}

asio::awaitable<std::expected<CustomModelProxyClient, base::Status>> init_custom_model_proxy_client(
    ProxyClientInitRequest request) {
    using Result = std::expected<CustomModelProxyClient, base::Status>;
    if (request.ws_domain.empty()) {
        CORVO_LOG_ERROR("Custom model proxy WS host not configured");
        co_return Result(std::unexpected(base::Status{init_error_code, "Custom model proxy WS host not configured"}));
    }
    auto headers = tunnel_headers(request.headers);
    relay::RelayTunnelConfig config;
    config.handler = std::make_shared<DefaultHandler>(base::task_runtime().executor());
    config.max_retry_attempts = 10;
    config.initial_retry_delay = std::chrono::seconds(1);
    config.max_retry_delay = std::chrono::seconds(30);
    config.backoff_multiplier = 1.5;
    config.base_url =
        request.ws_domain.find("://") == std::string::npos ? "wss://" + request.ws_domain : request.ws_domain;
    config.reconnect_enabled = true;
    config.http_client_factory = std::make_shared<net_bridge_http_client::NetBridgeHttpClientFactory>();
    config.subprotocol = "jsonrpc-2.0";
    // The relay's WebSocket goes over the host's network stack where the host offers one;
    // without it (corvo-host --direct-network) over the library's own client.
    if (relay::host_network_offered()) config.client = relay::host_network_connector();
    config.headers = headers;
    config.http_fallback = fallback_settings(request.fallback_config, std::move(request.http_base_url), std::move(headers));
    auto building = relay::build_relay_tunnel(std::move(config));
    auto built = co_await std::move(building);
    if (!built) {
        CORVO_LOG_ERROR("Failed to build custom model proxy tunnel: {}", built.error());
        co_return Result(std::unexpected(
            base::Status{init_error_code, "Failed to initialize custom model proxy client: " + built.error()}));
    }
    CORVO_LOG_INFO("Custom model proxy client initialized successfully for user: {}", request.user_id);
    co_return CustomModelProxyClient{std::move(*built), std::move(request.user_id)};
}

}  // namespace corvo::custom_model_proxy_client
