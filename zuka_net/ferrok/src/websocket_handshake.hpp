#pragma once
// The WebSocket client's stream and its opening handshake, compiled apart from the session: the
// handshake's HTTP request and response code costs about as much to compile as the rest.

#include "internal.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <string>
#include <vector>

namespace ferrok {

// Without permessage-deflate: the client never offers it.
using WsStream = boost::beast::websocket::stream<boost::beast::tcp_stream, false>;

// Sends the upgrade request for `target` on `host` ("name:port") with `headers` added, and reads
// the answer; the error of the first step that failed, else none.
boost::asio::awaitable<boost::system::error_code> ws_handshake(WsStream& ws, std::string host, std::string target,
                                                               std::vector<HeaderPair> headers);

}  // namespace ferrok
