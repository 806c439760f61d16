#pragma once
// The relay's WebSocket, plain or TLS, behind a small interface of its own: the tunnel's protocol
// and each kind of connection are compiled apart, Beast's WebSocket being costly to build.
#include "infrastructure/relay_tunnel/relay_tunnel.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace corvo::relay {

// Every operation runs on the socket's strand.
class Socket {
public:
    explicit Socket(boost::asio::any_io_executor strand) : strand_(std::move(strand)) {}
    virtual ~Socket() = default;
    const boost::asio::any_io_executor& strand() const { return strand_; }
    virtual boost::asio::awaitable<boost::system::error_code> write(std::string text) = 0;
    // Nothing once the socket has ended or failed.
    virtual boost::asio::awaitable<std::optional<std::string>> read() = 0;
    virtual boost::asio::awaitable<void> close(std::string reason) = 0;
    // Drops the connection at once, which ends a pending read.
    virtual void drop() = 0;

private:
    boost::asio::any_io_executor strand_;
};

using SocketResult = std::expected<std::shared_ptr<Socket>, std::string>;

// Opens the relay's WebSocket for a tunnel; shared between tunnels, callable from any thread.
class WebSocketConnector {
public:
    virtual ~WebSocketConnector() = default;
    virtual boost::asio::awaitable<SocketResult> connect(RelayTunnelConfig config, std::string url) = 0;
    virtual bool uses_host_network() const = 0;
};

// One attempt within the connect time-out, by the configuration's client choice. The socket
// lives on `strand`, which a tunnel shares with its own tasks.
boost::asio::awaitable<SocketResult> open_relay_socket(RelayTunnelConfig config, std::string url,
                                                       boost::asio::any_io_executor strand);

struct WsUrl {
    bool tls = false;
    std::string host;
    std::string port;
    std::string target;
};

// Connects to the resolved address and performs the WebSocket handshake (after the TLS one for
// open_tls_socket); the error's text otherwise.
boost::asio::awaitable<SocketResult> open_plain_socket(RelayTunnelConfig config, WsUrl target,
                                                       boost::asio::ip::tcp::resolver::results_type endpoints);
boost::asio::awaitable<SocketResult> open_tls_socket(RelayTunnelConfig config, WsUrl target,
                                                     boost::asio::ip::tcp::resolver::results_type endpoints);

// True when the host offers its network stack ("BB_ZUKANET_SERVER;1.0").
bool host_network_offered();
// The connector that opens the relay's WebSocket through the host's network stack.
std::shared_ptr<WebSocketConnector> host_network_connector();

}  // namespace corvo::relay
