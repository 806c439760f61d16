#pragma once
// The WebSocket socket's operations, for the sources that instantiate them.
#include "infrastructure/relay_tunnel/relay_beast_socket.hpp"

namespace corvo::relay {

template <class Stream>
asio::awaitable<boost::system::error_code> BeastSocket<Stream>::write(std::string text) {
    boost::system::error_code ec;
    ws_->text(true);
    co_await ws_->async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
}

template <class Stream>
asio::awaitable<std::optional<std::string>> BeastSocket<Stream>::read() {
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

template <class Stream>
asio::awaitable<void> BeastSocket<Stream>::close(std::string reason) {
    if (!ended_) {
        auto closing = close_frame(std::move(reason));
        (void)co_await base::within(std::chrono::seconds(1), std::move(closing));
    }
    drop();
}

template <class Stream>
asio::awaitable<void> BeastSocket<Stream>::close_frame(std::string reason) {
    boost::system::error_code ec;
    co_await ws_->async_close(websocket::close_reason(websocket::close_code::normal, reason),
                              asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace corvo::relay
