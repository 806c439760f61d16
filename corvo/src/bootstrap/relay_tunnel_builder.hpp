#pragma once
// The custom-model proxy's tunnels: the relay tunnel of the boot configuration's WebSocket host.

#include "domain/model/custom_model_proxy.hpp"

namespace corvo::bootstrap {

// Fails with code 5000: "Custom model proxy WS host not configured" without a host, "Failed to
// initialize custom model proxy client: " + the tunnel's error when the relay cannot be reached.
model::ProxyTunnelBuilder relay_tunnel_builder();

}  // namespace corvo::bootstrap
