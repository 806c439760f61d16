#include "infrastructure/relay_tunnel/relay_beast_socket.hpp"
#include "infrastructure/relay_tunnel/relay_websocket_error.hpp"

namespace corvo::relay {

asio::awaitable<SocketResult> open_plain_socket(RelayTunnelConfig config, WsUrl target,
                                                asio::ip::tcp::resolver::results_type endpoints) {
    auto ex = co_await asio::this_coro::executor;
    boost::system::error_code ec;
    const std::string host = target.host + ":" + target.port;
    auto ws = std::make_unique<WsStream<beast::tcp_stream>>(ex);
    co_await beast::get_lowest_layer(*ws).async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(RelayWebSocketError::of(ec, RelayWebSocketError::Kind::network_io).message());
    decorate(*ws, config);
    co_await ws->async_handshake(host, target.target, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(RelayWebSocketError::of(ec, RelayWebSocketError::Kind::http_handshake).message());
    CORVO_LOG_INFO("WebSocket connection established successfully (protocol upgraded)");
    co_return make_plain_socket(ex, std::move(ws));
}

}  // namespace corvo::relay
