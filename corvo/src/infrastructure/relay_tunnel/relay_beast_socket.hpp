#pragma once
// The WebSocket of either kind of connection.
#include "infrastructure/relay_tunnel/relay_socket.hpp"

#include "corvo/base/deadline.hpp"
#include "corvo/base/log.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace corvo::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

// Without permessage-deflate, which neither end of the tunnel offers; each WebSocket operation
// compiles to much less code without it.
template <class Next>
using WsStream = websocket::stream<Next, false>;

// Its operations are defined in relay_beast_socket_ops.hpp, and each costs much to compile: the
// sources that build them instantiate them for one stream type apiece.
template <class Stream>
class BeastSocket final : public Socket {
public:
    BeastSocket(asio::any_io_executor strand, std::unique_ptr<WsStream<Stream>> ws)
        : Socket(std::move(strand)), ws_(std::move(ws)) {}

    void drop() override {
        ended_ = true;
        boost::system::error_code ignored;
        beast::get_lowest_layer(*ws_).socket().close(ignored);
    }

    asio::awaitable<boost::system::error_code> write(std::string text) override;
    asio::awaitable<std::optional<std::string>> read() override;
    // The close frame goes out; the relay's answer is waited for a moment only, then the
    // connection is dropped, which also ends a pending read.
    asio::awaitable<void> close(std::string reason) override;

private:
    asio::awaitable<void> close_frame(std::string reason);

    std::unique_ptr<WsStream<Stream>> ws_;
    bool ended_ = false;
};

// The socket over a plain stream whose WebSocket upgrade is done.
std::shared_ptr<Socket> make_plain_socket(asio::any_io_executor strand,
                                          std::unique_ptr<WsStream<beast::tcp_stream>> ws);

template <class Stream>
void decorate(WsStream<Stream>& ws, const RelayTunnelConfig& config) {
    ws.set_option(websocket::stream_base::decorator([config](websocket::request_type& req) {
        req.set(beast::http::field::sec_websocket_protocol, config.subprotocol);
        for (const auto& [name, value] : config.headers) req.set(name, value);
    }));
}

}  // namespace corvo::relay
