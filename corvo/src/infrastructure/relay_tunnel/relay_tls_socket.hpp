#pragma once
// A TLS socket's own operations are compiled apart from its handshakes, each being costly.
#include "infrastructure/relay_tunnel/relay_beast_socket.hpp"

#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace corvo::relay {

using TlsStream = beast::ssl_stream<beast::tcp_stream>;

std::shared_ptr<Socket> make_tls_socket(asio::any_io_executor strand, std::unique_ptr<websocket::stream<TlsStream>> ws);

}  // namespace corvo::relay
