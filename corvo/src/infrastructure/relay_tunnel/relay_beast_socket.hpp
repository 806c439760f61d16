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

    asio::awaitable<boost::system::error_code> write(std::string text) override {
        boost::system::error_code ec;
        ws_->text(true);
        co_await ws_->async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
        co_return ec;
    }
    asio::awaitable<std::optional<std::string>> read() override {
        if (ended_) co_return std::nullopt;
        beast::flat_buffer buffer;
        boost::system::error_code ec;
        co_await ws_->async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            if (ec != websocket::error::closed)
                CORVO_LOG_WARN("[CustomModelProxy] relay connection ended: {}", ec.message());
            ended_ = true;
            co_return std::nullopt;
        }
        co_return beast::buffers_to_string(buffer.data());
    }
    // The close frame goes out; the relay's answer is waited for a moment only, then the
    // connection is dropped, which also ends a pending read.
    asio::awaitable<void> close(std::string reason) override {
        if (!ended_) {
            auto closing = close_frame(std::move(reason));
            (void)co_await base::within(std::chrono::seconds(1), std::move(closing));
        }
        drop();
    }

private:
    asio::awaitable<void> close_frame(std::string reason) {
        boost::system::error_code ec;
        co_await ws_->async_close(websocket::close_reason(websocket::close_code::normal, reason),
                                  asio::redirect_error(asio::use_awaitable, ec));
    }

    std::unique_ptr<WsStream<Stream>> ws_;
    bool ended_ = false;
};

// The plain socket's own operations are compiled apart from its handshake, each being costly.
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
