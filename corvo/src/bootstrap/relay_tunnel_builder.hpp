#pragma once
// The custom-model proxy's tunnels: the relay tunnel of the boot configuration's WebSocket host.

#include "domain/model/custom_model_proxy.hpp"
#include "domain/records/chat/agent_context.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace corvo::bootstrap {

// Fails with code 5000: "Custom model proxy WS host not configured" without a host, "Failed to
// initialize custom model proxy client: " + the tunnel's error when the relay cannot be reached.
model::ProxyTunnelBuilder relay_tunnel_builder();

// The relay's fallback settings for a request; none when there are none.
using FallbackConfigSource = std::function<boost::asio::awaitable<std::optional<dynamic_config::CustomModelFallbackConfig>>(
    chat::AgentContext)>;

// The "customModelFallbackConfig" section of the request's dynamic configuration; none when the
// section is absent, and none with a warning when the configuration cannot be read.
boost::asio::awaitable<std::optional<dynamic_config::CustomModelFallbackConfig>> get_custom_model_fallback_config(
    chat::AgentContext context);

// The tunnel id of the request's user: the proxy's tunnel to the boot configuration's relay host,
// made when there is none from the request's common headers, the user's id, region and scope and
// the fallback settings of `fallback` (without one, of the dynamic configuration).
boost::asio::awaitable<std::expected<std::string, base::Status>> custom_model_tunnel_id(
    std::shared_ptr<model::CustomModelProxy> proxy, chat::AgentContext context, FallbackConfigSource fallback = {});

}  // namespace corvo::bootstrap
