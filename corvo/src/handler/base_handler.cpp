/*
 * Builds the service handlers' replies and writes them to one reply channel. Success data goes out
 * as a JSON value through send_value, or as ready JSON text wrapped by hand in the same envelope.
 * Errors pass through send_error_reply, which notes their code and message for the request's event
 * before the reply is written. Whichever way a reply is written, its result ends in sent, which
 * records the size or turns the failure into the returned error.
 */
#include "handler/base_handler.hpp"

#include "corvo/base/log.hpp"
#include "handler/status.hpp"
#include "infrastructure/protocol/text_reply_sender.hpp"

#include "corvo/base/json_text.hpp"

#include <array>
#include <span>

namespace corvo::handler {

namespace asio = boost::asio;

namespace {

// The text of the success envelope up to its data, which it holds last.
const std::string& success_head() {
    // Built on first use by serializing a success with null data and cutting the last five
    // characters, `null}`, so the text stops where the data's value belongs. This holds only while
    // the data is the last member of the envelope.
    static const std::string head = [] {
        std::string text = json::to_text(serialize_response(success_status(nullptr)));
        text.resize(text.size() - std::string_view("null}").size());
        return text;
    }();
    return head;
}

}  // namespace

// Runs once for each reply, so in a stream the size given is that of the single reply, not a sum.
SendResult BaseHandler::sent(const std::expected<std::size_t, std::string>& written) {
    if (!written) {
        CORVO_LOG_ERROR("[BaseHandler] [send] send error: {}", written.error());
        return std::unexpected("send error: " + written.error());
    }
    telemetry::set_drelm_event_extra(telemetry_extras_, "response_size_bytes", static_cast<std::uint64_t>(*written));
    return SendResult{};
}

asio::awaitable<SendResult> BaseHandler::send_value(bj::value value) {
    auto written = co_await reply_channel_->send(std::move(value));
    co_return sent(written);
}

// The data must be one complete JSON value, since nothing here parses it: `[1,2]` becomes the
// head, `[1,2]` and a closing brace.
asio::awaitable<SendResult> BaseHandler::send_success_text(std::string data) {
    // Built around the data in its own buffer: a long page is not copied again.
    data.insert(0, success_head());
    data += '}';
    auto written = co_await protocol::send_reply_text(*reply_channel_, std::move(data));
    co_return sent(written);
}

// A plain function, not a coroutine: the caller's list and the local array are gone once it
// returns, so the pieces have to be read before then. Only the finished write is awaited, in
// sent_when.
asio::awaitable<SendResult> BaseHandler::send_success_pieces(std::initializer_list<std::string_view> data) {
    // The envelope's head, the data and the envelope's end.
    constexpr std::size_t most = 8;
    // Room for eight data pieces plus the head and the closing brace; three data pieces use five
    // places.
    std::array<std::string_view, most + 2> pieces;
    // More than eight pieces would overrun the array, so they are joined and sent as one text with
    // the same bytes.
    if (data.size() > most) {
        std::string text;
        for (auto piece : data) text += piece;
        return send_success_text(std::move(text));
    }
    std::size_t n = 0;
    pieces[n++] = success_head();
    for (auto piece : data) pieces[n++] = piece;
    pieces[n++] = "}";
    return sent_when(protocol::send_reply_pieces(*reply_channel_, std::span(pieces.data(), n)));
}

asio::awaitable<SendResult> BaseHandler::sent_when(asio::awaitable<std::expected<std::size_t, std::string>> writing) {
    auto written = co_await std::move(writing);
    co_return sent(written);
}

// Returns the serialize error even when the error reply itself was written, so the caller still
// learns that its own reply did not go out.
asio::awaitable<SendResult> BaseHandler::serialize_failed(std::string error) {
    CORVO_LOG_ERROR("[BaseHandler] [send] serialize error: {}", error);
    std::string failure = "serialize error: " + error;
    auto status = new_status(2000000, failure);
    (void)co_await send_error(std::move(status));
    co_return std::unexpected(std::move(failure));
}

// The data is absent here, unlike in success_head, where it is a JSON null.
asio::awaitable<SendResult> BaseHandler::send_empty_success() {
    Response r{"success", 0, std::nullopt};
    return send_value(serialize_response(r));
}

asio::awaitable<SendResult> BaseHandler::send_stream_event(StreamEvent event) {
    return send_success(event);
}

asio::awaitable<SendResult> BaseHandler::send_error(ErrorResponse error) {
    CORVO_LOG_ERROR("[BaseHandler] [send_error] error: {}", error_debug(error));
    return send_error_reply(std::move(error));
}

asio::awaitable<SendResult> BaseHandler::send_logged_error(ErrorResponse error) {
    CORVO_LOG_ERROR("[BaseHandler] [send_error] error: code {}", error.code);
    return send_error_reply(std::move(error));
}

// The extras are set before the write, so the event keeps the code and message even if sending
// fails.
asio::awaitable<SendResult> BaseHandler::send_error_reply(ErrorResponse error) {
    telemetry::set_drelm_event_extra(telemetry_extras_, "code", error.code);
    telemetry::set_drelm_event_extra(telemetry_extras_, "message", error.message);
    Response r = error_status(error);
    return send_value(serialize_response(r));
}

asio::awaitable<SendResult> BaseHandler::send_unknown_method(std::string type_name, std::string method) {
    CORVO_LOG_ERROR("[{}] unknown method: {}", type_name, method);
    return send_error(new_status(1010003, "unknown method " + method));
}

}  // namespace corvo::handler
