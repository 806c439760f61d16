#include "infrastructure/relay_tunnel/relay_outbox.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace corvo::relay {

namespace asio = boost::asio;

Outbox::Outbox(asio::any_io_executor ex, std::size_t max_queued_bytes)
    : channel_(std::move(ex), 1u << 16), bound_(std::max<std::size_t>(max_queued_bytes, 1)) {}

asio::awaitable<bool> Outbox::put(std::string text) {
    if (closed_) co_return false;
    const std::size_t size = text.size();
    queued_ += size;
    boost::system::error_code ec;
    co_await channel_.async_send(boost::system::error_code(), std::move(text), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) queued_ -= size;
    co_return !ec;
}

asio::awaitable<bool> Outbox::put_stream(std::string text) {
    while (!closed_) {
        auto waiting = room_.wait();
        if (queued_.load() < bound_ || closed_) break;
        co_await std::move(waiting);
    }
    co_return co_await put(std::move(text));
}

asio::awaitable<std::optional<std::string>> Outbox::take() {
    boost::system::error_code ec;
    std::string text = co_await channel_.async_receive(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::nullopt;
    queued_ -= text.size();
    room_.notify_all();
    co_return text;
}

void Outbox::close() {
    closed_ = true;
    channel_.close();
    room_.notify_all();
}

}  // namespace corvo::relay
