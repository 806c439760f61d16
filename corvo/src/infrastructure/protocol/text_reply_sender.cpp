#include "infrastructure/protocol/text_reply_sender.hpp"

#include "corvo/base/json_text.hpp"

namespace corvo::protocol {

namespace {

boost::asio::awaitable<std::expected<std::size_t, std::string>> failed(std::string error) {
    co_return std::unexpected(std::move(error));
}

std::string joined(std::span<const std::string_view> pieces) {
    std::size_t size = 0;
    for (auto piece : pieces) size += piece.size();
    std::string text;
    text.reserve(size);
    for (auto piece : pieces) text += piece;
    return text;
}

}  // namespace

boost::asio::awaitable<std::expected<std::size_t, std::string>> TextReplySender::send_text_pieces(
    std::span<const std::string_view> pieces) {
    return send_text(joined(pieces));
}

boost::asio::awaitable<std::expected<std::size_t, std::string>> send_reply_pieces(
    ReplySender& sender, std::span<const std::string_view> pieces) {
    if (auto* texts = dynamic_cast<TextReplySender*>(&sender)) return texts->send_text_pieces(pieces);
    return send_reply_text(sender, joined(pieces));
}

boost::asio::awaitable<std::expected<std::size_t, std::string>> send_reply_text(ReplySender& sender,
                                                                               std::string reply) {
    if (auto* texts = dynamic_cast<TextReplySender*>(&sender)) return texts->send_text(std::move(reply));
    auto value = json::parse_first_value(reply);
    if (!value) return failed("reply is not JSON: " + value.error().message);
    return sender.send(std::move(*value));
}

}  // namespace corvo::protocol
