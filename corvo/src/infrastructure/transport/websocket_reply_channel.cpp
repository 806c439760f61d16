#include "infrastructure/transport/websocket_reply_channel.hpp"

#include "corvo/base/json_text.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvo::transport {

namespace asio = boost::asio;

namespace {

// Frees the lock's one slot when the write ends, however it ends.
template <class Lock>
struct LockRelease {
    Lock& lock;
    ~LockRelease() { lock.try_receive([](boost::system::error_code) {}); }
};

}  // namespace

WebSocketSink::WebSocketSink(std::shared_ptr<Stream> stream, Strand strand)
    : stream_(std::move(stream)), strand_(strand), lock_(strand, 1) {}

asio::awaitable<std::expected<std::size_t, std::string>> WebSocketSink::write_text(std::string text) {
    auto write = write_locked(std::move(text));
    co_return co_await asio::co_spawn(strand_, std::move(write), asio::use_awaitable);
}

asio::awaitable<std::expected<std::size_t, std::string>> WebSocketSink::write_locked(std::string text) {
    boost::system::error_code none;
    co_await lock_.async_send(none, asio::use_awaitable);
    LockRelease<Lock> release{lock_};
    stream_->text(true);
    auto buffer = asio::buffer(text);
    auto [ec, n] = co_await stream_->async_write(buffer, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(ec.message());
    co_return text.size();
}

asio::awaitable<std::expected<std::size_t, std::string>> WebSocketReplyChannel::send(boost::json::value reply) {
    std::string text = json::to_text(reply);
    co_return co_await sink_->write_text(std::move(text));
}

asio::awaitable<std::expected<std::size_t, std::string>> WebSocketReplyChannel::send_text(std::string reply) {
    co_return co_await sink_->write_text(std::move(reply));
}

std::unique_ptr<protocol::ReplySender> WebSocketReplyChannel::clone_box() const {
    return std::make_unique<WebSocketReplyChannel>(sink_);
}

}  // namespace corvo::transport
