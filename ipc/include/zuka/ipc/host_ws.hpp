#pragma once
// WebSocket connections through the host's network stack: WsConnect, WsStart, WsSend, WsClose and
// WsRelease of "BB_ZUKANET_SERVER;1.0", and the callbacks OnWsMessage, OnWsStatusChanged and
// OnError (BP_ZUKA_NET_TABLE slots 3 to 5), routed by connection id.

#include "zuka/ipc/plugin_abi.h"

#include "corvo/base/queue.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zuka::net {

enum class WsStatusKind { connected, disconnected, other };
struct WsStatus {
    WsStatusKind kind = WsStatusKind::other;
    std::int32_t raw = 0;
    static WsStatus of(std::int32_t raw);
};
struct WsMessageEvent {
    std::string bytes;
};
using WsEvent = std::variant<WsMessageEvent, WsStatus>;

struct WsConnectSettings {
    std::string url;
    std::optional<std::string> subprotocol;
    std::vector<std::pair<std::string, std::string>> extra_headers;  // in the settings' order
    std::chrono::nanoseconds connect_timeout{std::chrono::seconds(30)};
};

// A received frame: text (valid UTF-8) or binary.
struct WsFrame {
    bool text = true;
    std::string bytes;
};

// A connected client; releasing it removes its registry entry.
class WsConnection {
public:
    WsConnection(std::string ws_id, corvo::base::AsyncQueue<WsEvent>::Receiver events)
        : ws_id_(std::move(ws_id)), events_(std::move(events)) {}
    WsConnection(WsConnection&& o) noexcept : ws_id_(std::move(o.ws_id_)), events_(std::move(o.events_)) {
        o.ws_id_.clear();
    }
    WsConnection& operator=(WsConnection&&) = delete;
    ~WsConnection();

    const std::string& id() const { return ws_id_; }
    // Text goes to WsSend as it is; binary only when its bytes are UTF-8 (the host takes text).
    std::expected<void, std::string> send(const WsFrame& frame);
    // The next frame, nothing at the end of the connection, or an error
    // ("Invalid UTF-8 encoding: ..." for a frame that opens like JSON but is not UTF-8).
    boost::asio::awaitable<std::expected<std::optional<WsFrame>, std::string>> receive();
    std::expected<void, std::string> close();

private:
    std::string ws_id_;
    corvo::base::AsyncQueue<WsEvent>::Receiver events_;
};

// The headers handed to WsConnect, in order.
std::vector<std::pair<std::string, std::string>> ws_connect_headers(const WsConnectSettings& settings);
// Milliseconds for HostWsConnectRequest.timeout_ms, capped at 2147483647.
std::int32_t ws_timeout_ms(std::chrono::nanoseconds timeout);

// Connects and waits for the host's answer, at most the connect time-out (then "ws connect
// timeout"); a failed connect leaves no registry entry.
boost::asio::awaitable<std::expected<WsConnection, std::string>> ws_connect(WsConnectSettings settings);

bool ws_registry_contains(const std::string& ws_id);

void on_ws_message(const char* ws_id, const std::uint8_t* data, std::size_t len);
void on_ws_status_changed(const char* ws_id, std::int32_t status);
void on_ws_error(const char* ws_id, const char* error);

}  // namespace zuka::net
