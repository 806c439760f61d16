#include "infrastructure/relay_tunnel/relay_tls_socket.hpp"
#include "infrastructure/relay_tunnel/relay_websocket_error.hpp"

namespace corvo::relay {

asio::awaitable<std::optional<std::string>> upgrade_tls_socket(WsStream<TlsStream>& ws,
                                                               RelayTunnelConfig config, std::string host,
                                                               std::string target) {
    boost::system::error_code ec;
    decorate(ws, config);
    co_await ws.async_handshake(host, target, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return RelayWebSocketError::of(ec, RelayWebSocketError::Kind::http_handshake).message();
    co_return std::nullopt;
}

}  // namespace corvo::relay
