#pragma once
// A long-lived WebSocket client: connects through the engine, reports online state, delivers
// server pushes, sends binary messages, and asks its handler whether and when to reconnect.

#include "core/config.hpp"
#include "pylox/websocket.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

namespace zuka_net::ws {

// The push service's values.
struct TidewellConfig {
    std::optional<std::int64_t> install_id;
    std::optional<std::uint32_t> app_version;
    std::string app_key;
    std::int64_t device_id = 0;
    std::uint32_t fpid = 0;
    std::uint32_t app_id = 0;
    std::optional<bool> app_state_report_enabled;
};

struct ConnectionParamsBuilder {
    explicit ConnectionParamsBuilder(std::string u) : url(std::move(u)) {}
    std::optional<TidewellConfig> tidewell_config;
    std::vector<std::pair<std::string, std::string>> headers{{"x-pylox-bypass-cookie", "0"}};
    std::optional<std::uint32_t> timeout;
    std::string url;
    bool no_proxy = false;
    bool shared_connection = false;
    bool ignore_offline_state = true;

    // A fresh engine parameter object for one connection attempt.
    pylox::ws::ConnectionParams build() const;
};

struct WsError {
    enum class Kind { custom, state } kind = Kind::custom;
    std::string text;  // custom: the error's text; state: the message
    std::string url;
    std::int32_t state = 0;
    // "custom error: '<text>'" or "ws error state=<state>, msg=<msg>"
    std::string display() const;
    static WsError custom(std::string t) { return {Kind::custom, std::move(t), {}, 0}; }
};

using AttemptOutcome = std::expected<void, WsError>;

class WsHandle {
public:
    virtual ~WsHandle() = default;
    virtual std::expected<void, WsError> handle_server_push(Bytes message) = 0;
    virtual void log(Bytes text) = 0;
    // Nothing: stop for good; a delay: wait that long, then connect again.
    virtual std::optional<std::chrono::milliseconds> retry_until(const AttemptOutcome& outcome) = 0;
    virtual void on_online_state(std::int32_t state) = 0;
    virtual void on_traffic(std::uint32_t sent, std::uint32_t received) = 0;
};

class WsClient : public std::enable_shared_from_this<WsClient> {
public:
    WsClient(ConnectionParamsBuilder params, std::shared_ptr<WsHandle> handler)
        : params_(std::move(params)), handler_(std::move(handler)) {}

    // The whole life of the client's connections.
    static boost::asio::awaitable<void> launch(std::shared_ptr<WsClient> self);
    // Ends the online connection once its queued messages are handed to the engine.
    void close();
    // Queues the message; false when not online or the connection closed while waiting.
    bool blocking_send(Bytes data);
    bool is_online() const;
    const std::shared_ptr<WsHandle>& handler() const { return handler_; }

private:
    struct Online;
    boost::asio::awaitable<std::expected<Online, WsError>> connect();
    boost::asio::awaitable<AttemptOutcome> event_loop();
    std::optional<pylox::ws::Sender> take_sender();

    ConnectionParamsBuilder params_;
    std::shared_ptr<WsHandle> handler_;
    mutable std::shared_mutex lock_;
    std::optional<pylox::ws::Sender> sender_;
};

}  // namespace zuka_net::ws
