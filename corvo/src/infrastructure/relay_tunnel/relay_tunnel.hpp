#pragma once
// The client end of the relay tunnel for user-configured models: one WebSocket to the relay
// (subprotocol "jsonrpc-2.0", named by a tunnel id made here) over which the relay sends JSON-RPC
// requests ("rpc.ping", "rpc.close", "sse.open", "sse.cancel"). Each "sse.open" is a model request
// that the tunnel performs against the user's endpoint, streaming the answer back as "sse.delta"
// notifications and one "sse.end" or "sse.error". One task reads the socket, one writes it; every
// stream has a task of its own.

#include "infrastructure/relay_tunnel/heartbeat.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvo::relay {

// base_url without its trailing "/" + "/tunnel/" + id + "?http_fallback=true".
std::string build_tunnel_ws_url(std::string_view base_url, std::string_view tunnel_id);

class ProxyHandler;

struct RelayTunnelConfig {
    std::string base_url;  // "ws://host:port" or "wss://host"
    // Performs the relay's model requests; required.
    std::shared_ptr<ProxyHandler> handler;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string subprotocol = "jsonrpc-2.0";
    std::chrono::milliseconds connect_timeout = std::chrono::seconds(30);
    std::uint32_t max_retry_attempts = 10;  // retries after the first attempt
    std::chrono::milliseconds initial_retry_delay = std::chrono::seconds(1);
    std::chrono::milliseconds max_retry_delay = std::chrono::seconds(30);
    double backoff_multiplier = 1.5;
    HeartbeatConfig heartbeat;
    // What the streams may have queued for the relay at once; a stream waits while it is reached.
    std::size_t max_queued_bytes = 8u << 20;
};

class RelayTunnel {
public:
    virtual ~RelayTunnel() = default;
    virtual const std::string& tunnel_id() const = 0;
    // True while the socket is open and its reader runs.
    virtual boost::asio::awaitable<bool> is_healthy() = 0;
    // A new socket under the same tunnel id; the streams of the old one are cancelled.
    virtual boost::asio::awaitable<std::expected<void, std::string>> reconnect(std::string reason) = 0;
    // Cancels every stream and closes the socket.
    virtual boost::asio::awaitable<std::expected<void, std::string>> shutdown() = 0;
    // The same without waiting: the tunnel's tasks end soon after.
    virtual void abandon() = 0;
};

// Connects (retrying by the configuration) and starts the tunnel; the error's text otherwise.
boost::asio::awaitable<std::expected<std::shared_ptr<RelayTunnel>, std::string>> build_relay_tunnel(
    RelayTunnelConfig config);

}  // namespace corvo::relay
