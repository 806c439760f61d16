#pragma once
// The reply channel of the WebSocket transport: every reply is one text message on the
// connection that carried the request.

#include "infrastructure/protocol/reply.hpp"
#include "infrastructure/protocol/text_reply_sender.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <cstddef>
#include <expected>
#include <memory>
#include <string>

namespace corvo::transport {

// The sending half of one WebSocket connection. Writes take the lock in arrival order, so the
// replies of concurrent requests never mix inside a message. All stream operations, reads
// included, run on `strand()`.
class WebSocketSink {
public:
    // Without permessage-deflate, which the server never accepts.
    using Stream = boost::beast::websocket::stream<boost::beast::tcp_stream, false>;
    using Strand = boost::asio::strand<boost::asio::any_io_executor>;

    WebSocketSink(std::shared_ptr<Stream> stream, Strand strand);

    const Strand& strand() const { return strand_; }

    // Sends `text` as one text message; the byte count, or the protocol layer's error text.
    boost::asio::awaitable<std::expected<std::size_t, std::string>> write_text(std::string text);

private:
    using Lock = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

    boost::asio::awaitable<std::expected<std::size_t, std::string>> write_locked(std::string text);

    std::shared_ptr<Stream> stream_;
    Strand strand_;
    Lock lock_;
};

class WebSocketReplyChannel final : public protocol::ReplySender, public protocol::TextReplySender {
public:
    explicit WebSocketReplyChannel(std::shared_ptr<WebSocketSink> sink) : sink_(std::move(sink)) {}

    boost::asio::awaitable<std::expected<std::size_t, std::string>> send(boost::json::value reply) override;
    boost::asio::awaitable<std::expected<std::size_t, std::string>> send_text(std::string reply) override;
    std::unique_ptr<protocol::ReplySender> clone_box() const override;

private:
    std::shared_ptr<WebSocketSink> sink_;
};

}  // namespace corvo::transport
