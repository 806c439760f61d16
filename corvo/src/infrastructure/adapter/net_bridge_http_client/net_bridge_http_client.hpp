#pragma once
// The relay tunnel's HTTP client over the network bridge: through the host's network stack when
// the host offers it, else the library's own client.

#include "infrastructure/relay_tunnel/relay_tunnel.hpp"

#include <memory>

namespace corvo::net_bridge_http_client {

// A method other than an HTTP token fails before anything is sent: "Invalid HTTP method: " + it.
class NetBridgeHttpClientFactory final : public relay::HttpClientFactory {
public:
    std::unique_ptr<relay::HttpClient> create() override;
};

}  // namespace corvo::net_bridge_http_client
