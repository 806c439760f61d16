#pragma once
// A TLS socket's own operations, its TLS handshake and its WebSocket upgrade are compiled apart,
// each being costly.
#include "infrastructure/relay_tunnel/relay_beast_socket.hpp"

#include <boost/asio/compose.hpp>
#include <boost/asio/coroutine.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <optional>
#include <string>

// Boost 1.81 declares the TLS stream's WebSocket teardown twice (a friend without the default
// completion token, and the definition with it), which clang finds ambiguous. This overload for the
// one stream type used here is more specialised than both and does what they do: shut TLS down,
// then tear the TCP stream down, keeping the first error.
namespace boost::beast {
namespace relay_detail {
struct TlsTeardownOp : net::coroutine {
    ssl_stream<tcp_stream>& stream;
    role_type role;
    error_code first{};

    template <class Self>
    void operator()(Self& self, error_code ec = {}, std::size_t = 0) {
        using websocket::async_teardown;
        BOOST_ASIO_CORO_REENTER(*this) {
            self.reset_cancellation_state(net::enable_total_cancellation());
            BOOST_ASIO_CORO_YIELD stream.async_shutdown(std::move(self));
            first = ec;
            BOOST_ASIO_CORO_YIELD async_teardown(role, stream.next_layer(), std::move(self));
            if (!first) first = ec;
            self.complete(first);
        }
    }
};
}  // namespace relay_detail

template <class TeardownHandler>
void async_teardown(role_type role, ssl_stream<tcp_stream>& stream, TeardownHandler&& handler) {
    net::async_compose<TeardownHandler, void(error_code)>(relay_detail::TlsTeardownOp{{}, stream, role, {}},
                                                          handler, stream);
}
}  // namespace boost::beast

namespace corvo::relay {

using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// Each operation of the TLS socket is instantiated in one source: its read in
// relay_tls_socket_read.cpp, the others in relay_tls_socket_io.cpp.
extern template asio::awaitable<std::optional<std::string>> BeastSocket<TlsStream>::read();
extern template asio::awaitable<boost::system::error_code> BeastSocket<TlsStream>::write(std::string text);
extern template asio::awaitable<void> BeastSocket<TlsStream>::close(std::string reason);
extern template asio::awaitable<void> BeastSocket<TlsStream>::close_frame(std::string reason);

std::shared_ptr<Socket> make_tls_socket(asio::any_io_executor strand, std::unique_ptr<WsStream<TlsStream>> ws);
// The WebSocket upgrade over a TLS stream whose handshake is done: the failure's text, or none.
asio::awaitable<std::optional<std::string>> upgrade_tls_socket(WsStream<TlsStream>& ws,
                                                               RelayTunnelConfig config, std::string host,
                                                               std::string target);

}  // namespace corvo::relay
