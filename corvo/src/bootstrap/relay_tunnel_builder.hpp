#pragma once
// The custom-model proxy's tunnels: the relay tunnel of the boot configuration's WebSocket host.

#include "domain/model/custom_model_proxy.hpp"
#include "domain/records/chat/agent_context.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <string>

namespace corvo::bootstrap {

// Fails with code 5000: "Custom model proxy WS host not configured" without a host, "Failed to
// initialize custom model proxy client: " + the tunnel's error when the relay cannot be reached.
model::ProxyTunnelBuilder relay_tunnel_builder();

// The tunnel id of the request's user: the proxy's tunnel to the boot configuration's relay host,
// made with the request's common headers when there is none.
boost::asio::awaitable<std::expected<std::string, base::Status>> custom_model_tunnel_id(
    std::shared_ptr<model::CustomModelProxy> proxy, chat::AgentContext context);

}  // namespace corvo::bootstrap
