// The relay's WebSocket through the host's network stack ("BB_ZUKANET_SERVER;1.0"): the handshake headers are the subprotocol, the tunnel's headers, "x-bridge-transport"
// and "User-Agent", in that order (zuka::net::ws_connect_headers).
#include "infrastructure/relay_tunnel/relay_socket.hpp"
#include "infrastructure/relay_tunnel/relay_websocket_error.hpp"

#include "corvo/base/log.hpp"
#include "zuka/ipc/ffi.hpp"
#include "zuka/ipc/host_ws.hpp"

namespace corvo::relay {

namespace asio = boost::asio;

namespace {

class HostSocket final : public Socket {
public:
    HostSocket(asio::any_io_executor strand, zuka::net::WsConnection connection)
        : Socket(std::move(strand)), connection_(std::move(connection)) {}

    asio::awaitable<boost::system::error_code> write(std::string text) override {
        if (ended_) co_return make_error_code(boost::asio::error::not_connected);
        if (auto sent = connection_.send({true, std::move(text)}); !sent) {
            CORVO_LOG_WARN("[CustomModelProxy] host WebSocket send failed: {}", sent.error());
            co_return make_error_code(boost::asio::error::broken_pipe);
        }
        co_return boost::system::error_code();
    }

    asio::awaitable<std::optional<std::string>> read() override {
        while (!ended_) {
            auto frame = co_await connection_.receive();
            if (!frame) {
                CORVO_LOG_WARN("[CustomModelProxy] host WebSocket receive failed: {}", frame.error());
                co_return std::nullopt;
            }
            if (!*frame) co_return std::nullopt;
            // The relay speaks in text frames; anything else carries no message.
            if ((*frame)->text) co_return std::move((*frame)->bytes);
        }
        co_return std::nullopt;
    }

    asio::awaitable<void> close(std::string) override {
        drop();
        co_return;
    }

    void drop() override {
        if (std::exchange(ended_, true)) return;
        (void)connection_.close();
    }

private:
    zuka::net::WsConnection connection_;
    bool ended_ = false;
};

}  // namespace

bool host_network_offered() { return zuka::ffi::get_browser_iface(BB_ZUKANET_SERVER_NAME).has_value(); }

namespace {

class HostNetworkConnector final : public WebSocketConnector {
public:
    asio::awaitable<SocketResult> connect(RelayTunnelConfig config, std::string url) override {
        zuka::net::WsConnectSettings settings;
        settings.url = url;
        settings.subprotocol = config.subprotocol;
        settings.extra_headers = config.headers;
        settings.connect_timeout = config.connect_timeout;
        CORVO_LOG_INFO("Connecting to WebSocket: {} (host network)", url);
        auto connecting = zuka::net::ws_connect(std::move(settings));
        auto connected = co_await std::move(connecting);
        if (!connected)
            co_return std::unexpected(RelayWebSocketError(RelayWebSocketError::Kind::other, connected.error()).message());
        co_return std::make_shared<HostSocket>(co_await asio::this_coro::executor, std::move(*connected));
    }
    bool uses_host_network() const override { return true; }
};

}  // namespace

std::shared_ptr<WebSocketConnector> host_network_connector() {
    return std::make_shared<HostNetworkConnector>();
}

}  // namespace corvo::relay
