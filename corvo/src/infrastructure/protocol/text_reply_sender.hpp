#pragma once
// Replies written as JSON text already: a large reply is written once, straight to text, rather
// than built as a value first. A sender that can send such a text as it stands says so by also
// being a TextReplySender.

#include "infrastructure/protocol/reply.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace corvo::protocol {

class TextReplySender {
public:
    virtual ~TextReplySender() = default;
    // Sends one reply given as the compact JSON text of the value `ReplySender::send` would take;
    // returns what `send` returns.
    virtual boost::asio::awaitable<std::expected<std::size_t, std::string>> send_text(std::string reply) = 0;
    // The same with the text given in pieces, one after the other, which are read before this
    // returns. By default they are joined and sent as one text.
    virtual boost::asio::awaitable<std::expected<std::size_t, std::string>> send_text_pieces(
        std::span<const std::string_view> pieces);
};

// Sends `reply`, a compact JSON text, through `sender`: as it stands when the sender takes texts,
// otherwise as the value it reads as.
boost::asio::awaitable<std::expected<std::size_t, std::string>> send_reply_text(ReplySender& sender,
                                                                               std::string reply);
// The same with the text in pieces, read before this returns.
boost::asio::awaitable<std::expected<std::size_t, std::string>> send_reply_pieces(
    ReplySender& sender, std::span<const std::string_view> pieces);

}  // namespace corvo::protocol
