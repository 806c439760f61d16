#pragma once
// The opening of one WebSocket connection: the upgrade request read, checked against the access
// token (a refusal is answered over HTTP) and accepted, with the stream's options set.

#include "infrastructure/transport/websocket.hpp"
#include "infrastructure/transport/websocket_reply_channel.hpp"

#include "corvo/base/trace.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace corvo::transport {

// The open stream, or why the upgrade failed or was refused.
boost::asio::awaitable<std::expected<std::shared_ptr<WebSocketSink::Stream>, TransportError>> accept_upgrade(
    boost::asio::ip::tcp::socket socket, std::string peer, std::optional<std::string> token, base::Span& span);

}  // namespace corvo::transport
