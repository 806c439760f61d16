#pragma once
// The HTTP side of a WebSocket upgrade, compiled apart from the WebSocket accept, each being costly.

#include "infrastructure/transport/websocket.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <expected>
#include <optional>
#include <string>

namespace corvo::transport {

// The request read from the connection (30 s, a body of at most 64 KiB); an upgrade the access
// token does not allow is answered over HTTP and fails with the reason.
boost::asio::awaitable<std::expected<boost::beast::http::request<boost::beast::http::string_body>, TransportError>>
read_upgrade_request(boost::beast::tcp_stream& stream, std::optional<std::string> token);

}  // namespace corvo::transport
