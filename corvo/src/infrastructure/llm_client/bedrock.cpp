/*
 * Sends a chat request to Bedrock's ConverseStream endpoint and turns the binary reply into
 * chunks. bedrock_chat() converts the messages, signs and sends the request, and waits for the
 * response head; a failure up to that point is reported to the metrics callback and returned. On a
 * 2xx status it hands the open exchange to a BedrockEventStream. That stream pulls body bytes only
 * when its decoder has no complete message left, and maps each message to one item. One clock and
 * one cancellation token serve both the head and the body.
 */
#include "infrastructure/llm_client/bedrock.hpp"

#include "infrastructure/http/body_limits.hpp"
#include "infrastructure/llm_client/aws_event_stream.hpp"
#include "infrastructure/llm_client/provider.hpp"
#include "infrastructure/llm_client/providers.hpp"
#include "infrastructure/llm_client/sigv4.hpp"
#include "infrastructure/llm_client/transfer.hpp"

#include "corvo/base/encoding.hpp"
#include "corvo/base/json_text.hpp"
#include "corvo/base/log.hpp"

#include <boost/json/parse.hpp>
#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <deque>

namespace corvo::llm_client {

namespace asio = boost::asio;

namespace {

// Strict decoding: no characters are skipped, and padding is required by the chosen variant. The
// first call initializes libsodium through the static, once for all threads.
std::expected<std::string, std::string> base64_decode(std::string_view text) {
    static const bool ready = sodium_init() >= 0;
    (void)ready;
    // Rounds up so that an incomplete last group still has room: 5 characters give 5 / 4 * 3 + 3 =
    // 6 bytes. The buffer is cut to the real length after decoding.
    std::string out(text.size() / 4 * 3 + 3, '\0');
    std::size_t len = 0;
    const char* end = nullptr;
    // Because an end pointer is passed, libsodium may report success after stopping at a foreign
    // character. Comparing the end with the end of the text turns such a partial decode into an
    // error, and the pointer gives the offset for the message.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                          &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size()) {
        const std::size_t at = end ? static_cast<std::size_t>(end - text.data()) : 0;
        return std::unexpected(fmt::format("Invalid base64 data at offset {}", at));
    }
    out.resize(len);
    return out;
}

AWSMessage text_message(const std::string& role, std::string text) {
    return AWSMessage{role, {AWSClientMessageContentBlockText{std::move(text)}}};
}

// One message holding the block: a text, or an image from its data URL.
std::expected<AWSMessage, LLMClientError> build_request_image(const LLMClientMessageBlockContent& block,
                                                              const std::string& role) {
    if (block.type == BlockKind::Text) return text_message(role, block.text);
    // Text without the "data:" prefix or the ";base64," separator leaves the media type empty, so
    // it is turned down by the format check below and not by a test of its own. The 8 added to sep
    // is the length of the separator.
    std::string_view rest = std::string_view(block.text).starts_with("data:") ? std::string_view(block.text).substr(5)
                                                                               : std::string_view();
    auto sep = rest.find(";base64,");
    std::string_view media = sep == std::string_view::npos ? std::string_view() : rest.substr(0, sep);
    std::string_view data = sep == std::string_view::npos ? std::string_view() : rest.substr(sep + 8);
    CORVO_LOG_INFO("LLMClient Request Image {}, image size: {}", json::debug_quoted(media), data.size());
    while (media.starts_with("image/")) media.remove_prefix(6);
    // Lowercasing comes after the prefix is stripped, and the prefix match is case-sensitive:
    // "image/PNG" becomes "png" and passes, while "IMAGE/PNG" becomes "image/png" and is refused.
    // "jpg" is refused too, as only "jpeg" is listed.
    std::string format(media);
    for (auto& c : format) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (format != "gif" && format != "jpeg" && format != "png" && format != "webp") {
        CORVO_LOG_ERROR("LLMClient Request Image Unknown Format {}", json::debug_quoted(format));
        return std::unexpected(LLMClientError::failure("Unknown Image Format " + json::debug_quoted(format)));
    }
    auto bytes = base64_decode(data);
    if (!bytes) {
        CORVO_LOG_ERROR("LLMClient Request Image {}", json::debug_quoted(bytes.error()));
        return std::unexpected(LLMClientError::failure(bytes.error()));
    }
    // The bytes are encoded again from the decoded data, so only data that decoded in full reaches
    // the request.
    AWSClientMessageImageBlock image{format, AWSClientMessageImageSource{base::base64_encode(*bytes), std::nullopt}};
    return AWSMessage{role, {AWSClientMessageContentBlockImage{std::move(image)}}};
}

// Escapes every byte outside the unreserved URL characters, "/" included, so the result stays a
// single path segment: "a:0" becomes "a%3A0". The loop variable is unsigned because std::isalnum
// is undefined for negative values.
std::string path_encoded(std::string_view segment) {
    std::string out;
    for (unsigned char c : segment) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') out += static_cast<char>(c);
        else out += fmt::format("%{:02X}", c);
    }
    return out;
}

// The ConverseStream event stream as chunks. Framing faults, a broken or silent connection end it
// with one failure item; exception messages of the service give a failure item each.
class BedrockEventStream final : public ChunkStream {
public:
    BedrockEventStream(std::unique_ptr<http::CurlExchange> exchange, detail::CallClock clock,
                       std::optional<base::CancellationToken> token)
        : exchange_(std::move(exchange)), clock_(clock), token_(std::move(token)) {}

    // Messages already received are delivered before the connection is read again, so several
    // items can come out of one read. After the end, whether by failure, cancellation or a
    // finished body, further calls return nothing.
    asio::awaitable<std::optional<ChunkItem>> next() override {
        for (;;) {
            if (ended_) co_return std::nullopt;
            auto message = decoder_.next();
            if (!message) {
                CORVO_LOG_ERROR("[LLMClient][Chat] Bedrock event stream: {}", message.error().text);
                co_return end("response error");
            }
            if (*message) {
                if (auto item = item_of(**message)) co_return item;
                continue;
            }
            // A null exchange_ with ended_ still false means the body finished normally. The
            // decoder has just been asked again and gave nothing, so whatever it still buffers is
            // an incomplete message.
            if (!exchange_) {
                // The body has ended: bytes of a message that never completed are a cut stream.
                if (decoder_.buffered() > 0) co_return end("response error");
                ended_ = true;
                co_return std::nullopt;
            }
            auto got = co_await detail::read_within(*exchange_, clock_, token_);
            using O = detail::Waited<std::string>::Outcome;
            // Cancelling ends the stream quietly, with no failure item, unlike a timeout or a
            // broken read.
            if (got.outcome == O::cancelled) {
                exchange_.reset();
                ended_ = true;
                co_return std::nullopt;
            }
            if (got.outcome == O::timed_out) co_return end("request has timed out");
            if (!*got.value) co_return end("response error");
            // An empty read marks the end of the body. Looping once more lets the check for
            // leftover bytes above decide between a clean end and a cut stream.
            if ((*got.value)->empty()) {
                exchange_.reset();
                continue;
            }
            // Overwriting chunk_ is allowed only here, after the decoder returned nothing: by then
            // it has copied any cut message and no longer views the old bytes. The feed must
            // follow at once, since the decoder reads chunk_ in place.
            chunk_ = std::move(**got.value);
            decoder_.feed(chunk_);
        }
    }

private:
    // Sets ended_ before returning, so the failure is delivered once and the next call yields
    // nothing. Dropping the exchange also means no more of the body is read.
    ChunkItem end(std::string kind) {
        exchange_.reset();
        ended_ = true;
        return std::unexpected(LLMClientError::custom_model_failure(std::move(kind)));
    }

    // A message without a type header counts as an event. For an exception or error, the kind and
    // payload go only to the log and the caller gets the fixed text "service error"; the stream is
    // not ended here, so later messages are still read.
    static std::optional<ChunkItem> item_of(const EventStreamMessage& m) {
        auto type = m.header(":message-type").value_or("event");
        if (type == "exception" || type == "error") {
            CORVO_LOG_ERROR("Error receiving stream: ServiceError {{ kind: {}, message: {} }}",
                            json::debug_quoted(m.header(":exception-type").value_or(m.header(":error-code").value_or(""))),
                            json::debug_quoted(m.payload));
            return ChunkItem(std::unexpected(LLMClientError::custom_model_failure("service error")));
        }
        return bedrock_event_item(m.header(":event-type").value_or(""), m.payload);
    }

    std::unique_ptr<http::CurlExchange> exchange_;
    std::string chunk_;  // the bytes the decoder reads in place
    EventStreamDecoder decoder_;
    detail::CallClock clock_;
    std::optional<base::CancellationToken> token_;
    bool ended_ = false;
};

}  // namespace

std::string converse_stream_url(std::string_view runtime_endpoint, std::string_view region, std::string_view model_id) {
    return BedrockEndpoints::for_region(runtime_endpoint, region) + "/model/" + path_encoded(model_id) +
           "/converse-stream";
}

// Returns an item for every message, even for event types it does not know, which become an empty
// chunk.
std::optional<ChunkItem> bedrock_event_item(std::string_view event_type, std::string_view payload) {
    if (event_type == "contentBlockDelta") {
        boost::system::error_code ec;
        bj::value v = bj::parse(payload, ec);
        const bj::object* delta = nullptr;
        if (!ec && v.is_object())
            if (const auto* d = v.get_object().if_contains("delta")) delta = d->if_object();
        // A delta event that is not JSON, or has no "delta" object, is a failure, because its
        // content would otherwise vanish unnoticed. messageStop below is more lenient.
        if (!delta) return ChunkItem(std::unexpected(LLMClientError::custom_model_failure("response error")));
        if (const auto* text = delta->if_contains("text"); text && text->is_string()) {
            auto c = chunk("delta");
            c.chat_completion = text->get_string();
            return ChunkItem(std::move(c));
        }
        // Looked at only when there is no string "text". A reasoning block without text still
        // gives a "delta" chunk, with reasoning_content left unset.
        if (const auto* r = delta->if_contains("reasoningContent"); r && r->is_object()) {
            auto c = chunk("delta");
            if (const auto* t = r->get_object().if_contains("text"); t && t->is_string())
                c.reasoning_content = std::string(t->get_string());
            return ChunkItem(std::move(c));
        }
        return ChunkItem(chunk());
    }
    if (event_type == "messageStop") {
        boost::system::error_code ec;
        bj::value v = bj::parse(payload, ec);
        // The stop chunk is made whether or not the payload parses; a broken payload only leaves
        // stop_reason unset.
        auto c = chunk("stop");
        if (!ec && v.is_object())
            if (const auto* r = v.get_object().if_contains("stopReason"); r && r->is_string())
                c.stop_reason = r->get_string();
        return ChunkItem(std::move(c));
    }
    return ChunkItem(chunk());
}

// System messages are collected apart from the conversation, wherever they stand in the list; the
// others keep their order. The first image that cannot be converted fails the whole body.
std::expected<LLMClientRequestRaw, LLMClientError> bedrock_request_body(const LLMClientRequest& request) {
    // An unset flag counts as multimodal, so images are sent unless the request says false.
    const bool multimodal = request.multimodal.value_or(true);
    LLMClientRequestRaw body;
    std::vector<AWSClientMessageContentBlock> system;
    for (const auto& msg : request.model.messages) {
        if (msg.role == "system") {
            system.emplace_back(AWSClientMessageContentBlockText{openai::plain_text(msg.content)});
            continue;
        }
        if (const auto* text = std::get_if<std::string>(&msg.content)) {
            body.messages.emplace_back(text_message(msg.role, *text));
            continue;
        }
        const auto& blocks = std::get<1>(msg.content);
        const bool has_image =
            std::any_of(blocks.begin(), blocks.end(), [](const auto& b) { return b.type == BlockKind::Image; });
        // Each block becomes a message of its own with the same role: a user message of one text
        // and two images turns into three user messages. When multimodal is false, or no block is
        // an image, the content is flattened into one text message instead.
        if (has_image && multimodal) {
            for (const auto& b : blocks) {
                auto converted = build_request_image(b, msg.role);
                if (!converted) return std::unexpected(converted.error());
                body.messages.emplace_back(std::move(*converted));
            }
            continue;
        }
        body.messages.emplace_back(text_message(msg.role, openai::plain_text(msg.content)));
    }
    if (!system.empty()) body.system = std::move(system);
    if (request.model.max_tokens) body.inference_config = AWSClientInferenceConfiguration{request.model.max_tokens, {}, {}};
    return body;
}

// The arguments are taken by value because the coroutine outlives the call expression that starts
// it; references could dangle across the awaits.
asio::awaitable<std::expected<std::unique_ptr<ChunkStream>, LLMClientError>> bedrock_chat(
    LLMClient client, LLMClientRequest request, MetricsCallback callback,
    std::optional<base::CancellationToken> token) {
    CORVO_LOG_INFO("[LLMClient][Chat] using aws sdk");
    telemetry::LLMClientMetricsParams metrics;
    metrics.http_url = "aws";
    metrics.http_method = "post";
    // Every failure return below goes through here, so the metrics callback hears of it before the
    // caller does.
    auto fail = [&](LLMClientError error) {
        metrics.error_msg = error.display();
        metrics.err_code = error.status_code();
        detail::report(callback, metrics);
        return std::unexpected(std::move(error));
    };
    // Both checks must precede the lines that dereference the region and sk optionals.
    if (!client.region) co_return fail(LLMClientError::failure("region is empty"));
    if (!client.sk) co_return fail(LLMClientError::failure("sk is empty"));
    AwsCredentials credentials{detail::decrypt_or_empty(client, client.ak), detail::decrypt_or_empty(client, *client.sk),
                               client.session_token};

    auto body = bedrock_request_body(request);
    if (!body) co_return fail(body.error());
    // The prefix becomes part of the path: model "m1" is requested at
    // /model/global.m1/converse-stream.
    const std::string model_id = "global." + request.model.model;
    const std::string url = converse_stream_url(client.bedrock.runtime, *client.region, model_id);
    // Serialized once, since the signature covers these exact bytes: the same string is signed and
    // sent.
    const std::string payload = write_request_body(*body);

    // These headers are set before signing so that sign_v4() sees them. Changing one of them, the
    // URL or the payload afterwards would make the signature wrong.
    http::HeaderMap headers;
    if (auto host = url_host(url)) headers.insert("host", std::move(*host));
    headers.insert("content-type", "application/json");
    headers.insert("accept", "application/vnd.amazon.eventstream");
    auto signature = sign_v4({"POST", url, &headers, payload}, credentials, *client.region, "bedrock",
                             std::chrono::system_clock::now());
    auto send_failure = [&](std::string text) {
        CORVO_LOG_ERROR("Error receiving stream: DispatchFailure(DispatchFailure {{ source: {} }})",
                        json::debug_quoted(text));
        return fail(LLMClientError::failure(std::move(text)));
    };
    if (!signature) co_return send_failure("failed to construct request: " + signature.error());
    for (const auto& [name, value] : *signature) headers.insert(name, value);
    // Runs after the signature headers are added, so their values are checked too.
    if (auto bad = unsendable_header(headers))
        co_return send_failure("failed to construct request: the header " + json::debug_quoted(*bad) +
                               " holds a value that cannot be sent");
    CORVO_LOG_DEBUG("[LLMClient][Chat] bedrock request url: {}, headers: {}", json::debug_quoted(url),
                    masked_headers_text(headers));

    http::CurlRequest sent{"POST", url, std::move(headers), payload};
    // Started before the transfer and later copied into the stream, so that waiting for the head
    // and reading the body are measured against the same start.
    const auto clock = detail::CallClock::start(client.timeouts);
    auto exchange = detail::http_client_of(client)->start(std::move(sent), http::TransferOptions{client.timeouts.connect});
    auto head = co_await detail::head_within(*exchange, clock, token);
    using O = detail::Waited<http::ResponseHead>::Outcome;
    // Before the head arrives a cancellation is returned as an error, as there is no stream yet
    // that could simply end.
    if (head.outcome == O::cancelled) co_return send_failure("dispatch failure: the request was cancelled");
    if (head.outcome == O::timed_out) {
        CORVO_LOG_ERROR("Error receiving stream: TimeoutError");
        co_return fail(LLMClientError::failure("request has timed out"));
    }
    if (!*head.value) co_return send_failure(head.value->error().text);
    const int status = (*head.value)->status;
    if (status < 200 || status > 299) {
        http::ErrorBodyText body(http::BodyLimits::from_settings().error_body);
        // Read no further than the kept part: an endless body ends here.
        while (!body.cut()) {
            // A timeout, a cancellation, a read error or the end of the body all just stop the
            // reading; the error is then built from what has arrived so far.
            auto got = co_await detail::read_within(*exchange, clock, token);
            if (got.outcome != detail::Waited<std::string>::Outcome::done || !*got.value || (*got.value)->empty()) break;
            body.add(**got.value);
        }
        const std::string text = body.text();
        boost::system::error_code ec;
        bj::value v = bj::parse(text, ec);
        // The raw body is the fallback, used when it is not a JSON object or was cut in the middle
        // of one. A string "message" replaces it, and a string "Message" wins over both.
        std::string message = text;
        if (!ec && v.is_object())
            if (const auto* m = v.get_object().if_contains("message"); m && m->is_string()) message = m->get_string();
        if (const auto* m = !ec && v.is_object() ? v.get_object().if_contains("Message") : nullptr; m && m->is_string())
            message = m->get_string();
        CORVO_LOG_ERROR("Error receiving stream: ServiceError(ServiceError {{ status: {}, message: {} }})", status,
                        json::debug_quoted(message));
        co_return fail(LLMClientError::failure(std::move(message)));
    }
    // From here the stream owns the connection, so destroying the stream releases it. Held as the
    // base type to match the return type.
    std::unique_ptr<ChunkStream> stream =
        std::make_unique<BedrockEventStream>(std::move(exchange), clock, std::move(token));
    co_return stream;
}

}  // namespace corvo::llm_client
