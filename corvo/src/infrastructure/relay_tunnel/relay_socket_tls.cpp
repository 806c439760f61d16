#include "infrastructure/relay_tunnel/relay_tls_socket.hpp"
#include "infrastructure/relay_tunnel/relay_websocket_error.hpp"

#include <openssl/ssl.h>

namespace corvo::relay {

asio::awaitable<SocketResult> open_tls_socket(RelayTunnelConfig config, WsUrl target,
                                              asio::ip::tcp::resolver::results_type endpoints) {
    static asio::ssl::context tls = [] {
        asio::ssl::context c(asio::ssl::context::tls_client);
        c.set_default_verify_paths();
        c.set_verify_mode(asio::ssl::verify_peer);
        return c;
    }();
    auto ex = co_await asio::this_coro::executor;
    boost::system::error_code ec;
    const std::string host = target.host + ":" + target.port;
    auto ws = std::make_unique<WsStream<TlsStream>>(ex, tls);
    co_await beast::get_lowest_layer(*ws).async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(RelayWebSocketError::of(ec, RelayWebSocketError::Kind::network_io).message());
    if (!SSL_set_tlsext_host_name(ws->next_layer().native_handle(), target.host.c_str()))
        co_return std::unexpected(RelayWebSocketError{RelayWebSocketError::Kind::tls, "server name"}.message());
    ws->next_layer().set_verify_callback(asio::ssl::host_name_verification(target.host));
    co_await ws->next_layer().async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(RelayWebSocketError::of(ec, RelayWebSocketError::Kind::tls).message());
    if (auto failed = co_await upgrade_tls_socket(*ws, std::move(config), host, target.target))
        co_return std::unexpected(std::move(*failed));
    CORVO_LOG_INFO("WebSocket connection established successfully (protocol upgraded)");
    co_return make_tls_socket(ex, std::move(ws));
}

}  // namespace corvo::relay
