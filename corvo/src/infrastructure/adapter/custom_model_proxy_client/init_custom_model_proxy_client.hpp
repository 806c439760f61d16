#pragma once
// The agent library's side of the relay tunnel: the tunnel for one user, built from the relay
// host, the caller's headers and the fallback settings of the dynamic configuration, with the
// plain HTTP model handler.

#include "infrastructure/dynamic_config/dynamic_config_data.hpp"
#include "infrastructure/relay_tunnel/relay_tunnel.hpp"

#include "corvo/base/status.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvo::custom_model_proxy_client {

inline constexpr std::int32_t init_error_code = 5000;

struct ProxyClientInitRequest {
    // Presented to the relay in the handshake and the fallback's requests.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string user_id;
    std::optional<dynamic_config::CustomModelFallbackConfig> fallback_config;
    std::string ws_domain;      // the relay host; none configured when empty
    std::string http_base_url;  // the relay's HTTP address, for the fallback
};

struct CustomModelProxyClient {
    std::shared_ptr<relay::RelayTunnel> tunnel;
    std::string user_id;
};

// The headers as the tunnel sends them: names in lower case, a later value of a name replacing an
// earlier one, values with anything but visible ASCII and tabs left out.
std::vector<std::pair<std::string, std::string>> tunnel_headers(const std::vector<std::pair<std::string, std::string>>& headers);

// The fallback's settings: the dynamic configuration's, a zero poll or flush interval (a
// configuration that leaves them out) taking the default; the defaults without one.
relay::HttpFallbackConfig fallback_settings(const std::optional<dynamic_config::CustomModelFallbackConfig>& given,
                                            std::string base_url,
                                            std::vector<std::pair<std::string, std::string>> headers);

// Fails with code 5000: "Custom model proxy WS host not configured" without a relay host,
// "Failed to initialize custom model proxy client: " + the tunnel's error when it cannot be built.
boost::asio::awaitable<std::expected<CustomModelProxyClient, base::Status>> init_custom_model_proxy_client(
    ProxyClientInitRequest request);

}  // namespace corvo::custom_model_proxy_client
