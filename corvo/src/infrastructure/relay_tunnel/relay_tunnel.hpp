#pragma once
// The client end of the relay tunnel for user-configured models: one WebSocket to the relay
// (subprotocol "jsonrpc-2.0", named by a tunnel id made here) over which the relay sends JSON-RPC
// requests ("rpc.ping", "rpc.close", "sse.open", "sse.cancel"). Each "sse.open" is a model request
// that the tunnel performs against the user's endpoint, streaming the answer back as "sse.delta"
// notifications and one "sse.end" or "sse.error". One tunnel task owns the tunnel's state: the
// relay's messages, the streams' notifications, the heartbeat and sweep ticks and the handle's
// commands all reach it through its one command channel. Beside it one task reads the socket,
// one writes it, and every stream and every model request being opened has a task of its own.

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
#include <variant>
#include <vector>

namespace corvo::relay {

// base_url without its trailing "/" + "/tunnel/" + id + "?http_fallback=true".
std::string build_tunnel_ws_url(std::string_view base_url, std::string_view tunnel_id);

class ProxyHandler;
class WebSocketConnector;
class ConnectionObserver;

// The kinds of built-in WebSocket client. Only the native one is built in; the host network's
// client comes as a connector.
enum class WebSocketClientType { Native, Pylox };
std::string_view debug_text(WebSocketClientType type);

// How the tunnel opens its WebSocket: a built-in client, or a connector of the embedding code.
using WebSocketClientChoice = std::variant<WebSocketClientType, std::shared_ptr<WebSocketConnector>>;

// The relay's HTTP side, for the fallback mode: GetPending and SubmitMessage.
struct HttpFallbackConfig {
    std::string tunnel_id;  // the build puts the tunnel's id here
    std::string base_url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::uint64_t poll_interval_ms = 1000;
    std::uint64_t flush_interval_ms = 3000;
    std::uint64_t flush_count_threshold = 5;
    std::uint32_t max_send_retries = 5;
    bool enabled = false;
};

// The relay's HTTP calls go through a client the embedding code supplies.
struct HttpClientRequest {
    std::string url;
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;
};
struct HttpClientResponse {
    std::uint16_t status = 0;
    std::string body;
};
class HttpClient {
public:
    virtual ~HttpClient() = default;
    // Any status is a response; the error's text when none came.
    virtual boost::asio::awaitable<std::expected<HttpClientResponse, std::string>> execute(HttpClientRequest request) = 0;
};
class HttpClientFactory {
public:
    virtual ~HttpClientFactory() = default;
    virtual std::unique_ptr<HttpClient> create() = 0;
};

// Everything a tunnel is built from: the connection, retry, stream and heartbeat settings, the
// model handler and the fallback.
struct RelayTunnelConfig {
    std::string base_url;  // "ws://host:port" or "wss://host"
    // Used as it stands in place of the URL made from base_url and the tunnel id.
    std::optional<std::string> full_url;
    // Performs the relay's model requests; required.
    std::shared_ptr<ProxyHandler> handler;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string subprotocol = "jsonrpc-2.0";
    std::chrono::milliseconds connect_timeout = std::chrono::seconds(30);
    std::uint32_t max_retry_attempts = 10;  // retries after the first attempt
    std::chrono::milliseconds initial_retry_delay = std::chrono::seconds(1);
    std::chrono::milliseconds max_retry_delay = std::chrono::seconds(30);
    double backoff_multiplier = 1.5;
    bool reconnect_enabled = true;
    // A run of failed reconnects gives up once it has lasted this long; a connection that has
    // lasted the threshold forgets the failures before it.
    std::chrono::milliseconds max_reconnect_duration = std::chrono::seconds(300);
    std::chrono::milliseconds stable_connection_threshold = std::chrono::seconds(60);
    HeartbeatConfig heartbeat;
    // What the streams may have queued for the relay at once; a stream waits while it is reached.
    std::size_t max_queued_bytes = 8u << 20;
    // How long a clean-up waits for a cancelled stream's task.
    std::chrono::milliseconds stream_task_timeout = std::chrono::seconds(3);
    // The sweep ends a stream idle or alive longer than these; it runs every cleanup interval.
    std::chrono::milliseconds stream_idle_timeout = std::chrono::seconds(3600);
    std::chrono::milliseconds stream_max_lifetime = std::chrono::seconds(86400);
    std::chrono::milliseconds stream_cleanup_interval = std::chrono::seconds(600);
    std::optional<HttpFallbackConfig> http_fallback;
    // Makes the fallback's HTTP client when the tunnel switches to it.
    std::shared_ptr<HttpClientFactory> http_client_factory;
    WebSocketClientChoice client = WebSocketClientType::Native;
    // Told of every connection attempt, if given.
    std::shared_ptr<ConnectionObserver> observer;
};

enum class ConnectionState { Connected, Disconnected, Connecting, Failed };

class RelayTunnel {
public:
    virtual ~RelayTunnel() = default;
    virtual const std::string& tunnel_id() const = 0;
    // Whether the tunnel's WebSocket goes over the host's network stack.
    virtual bool uses_host_network() const = 0;
    // The tunnel task's answer to GetState; Disconnected once the tunnel has ended.
    virtual boost::asio::awaitable<ConnectionState> state() = 0;
    // True when the state is Connected.
    virtual boost::asio::awaitable<bool> is_healthy() = 0;
    // A new socket under the same tunnel id; the streams of the old one are cancelled.
    virtual boost::asio::awaitable<std::expected<void, std::string>> reconnect(std::string reason) = 0;
    // Tells the tunnel task to end (it cleans up every stream and closes the socket) and waits for
    // it at most 3 s; past that the tunnel ends on its own.
    virtual boost::asio::awaitable<std::expected<void, std::string>> shutdown() = 0;
    // Stops the tunnel's tasks where they wait, without the clean-up and without a word to the relay.
    virtual void abandon() = 0;
};

// Checks the configuration (a handler, a URL, no zero period: "Invalid configuration: ..."
// otherwise), connects (retrying by the configuration) and starts the tunnel; the error's text
// otherwise.
boost::asio::awaitable<std::expected<std::shared_ptr<RelayTunnel>, std::string>> build_relay_tunnel(
    RelayTunnelConfig config);

}  // namespace corvo::relay
