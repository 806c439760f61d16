#include "infrastructure/adapter/custom_model_proxy_client/default_handler.hpp"

#include "infrastructure/adapter/custom_model_proxy_client/aws_handler.hpp"

#include "corvo/base/deadline.hpp"
#include "corvo/base/duration_text.hpp"
#include "corvo/base/json_text.hpp"
#include "corvo/base/log.hpp"
#include "infrastructure/http/body_limits.hpp"
#include "infrastructure/http/curl_client.hpp"
#include "infrastructure/http/sse.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/json/parse.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <cctype>

namespace corvo::custom_model_proxy_client {

namespace asio = boost::asio;
namespace bj = boost::json;
using relay::TunnelError;

std::string status_text(int status) {
    const auto phrase = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
    if (phrase == "<unknown-status>") return std::to_string(status) + " <unknown status code>";
    return std::to_string(status) + " " + std::string(phrase);
}

namespace {

std::string upper(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::toupper(c); });
    return out;
}

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// application/x-www-form-urlencoded
std::string form_encoded(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '*') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string with_query(std::string url, const std::optional<relay::Meta>& query) {
    if (!query || query->empty()) return url;
    std::string fragment;
    if (auto hash = url.find('#'); hash != std::string::npos) {
        fragment = url.substr(hash);
        url.resize(hash);
    }
    const auto mark = url.find('?');
    bool first = mark == std::string::npos || mark + 1 == url.size();
    if (mark == std::string::npos) url += '?';
    for (const auto& [name, value] : *query) {
        if (!first) url += '&';
        first = false;
        url += form_encoded(name) + "=" + form_encoded(value);
    }
    return url + fragment;
}

class ExchangeChunks final : public BodyChunks {
public:
    explicit ExchangeChunks(std::unique_ptr<http::CurlExchange> exchange) : exchange_(std::move(exchange)) {}
    asio::awaitable<std::expected<std::string, std::string>> read() override {
        auto reading = exchange_->read();
        auto read = co_await std::move(reading);
        if (!read) co_return std::unexpected(std::move(read.error().text));
        co_return std::move(*read);
    }

private:
    std::unique_ptr<http::CurlExchange> exchange_;
};

class SseItemSource final : public relay::ItemSource {
public:
    explicit SseItemSource(std::unique_ptr<BodyChunks> body)
        : body_(std::move(body)),
          parser_(http::BodyLimits::from_settings().event_line),
          start_(std::chrono::steady_clock::now()) {}
    ~SseItemSource() override { CORVO_LOG_DEBUG("SSE stream processing completed"); }

    bool has_ready() const override {
        if (ended_ || body_ended_) return true;
        const auto* event = parser_.peek();
        return event && !event->data.empty();
    }

    asio::awaitable<std::optional<std::expected<relay::StreamItem, TunnelError>>> next() override {
        using Result = std::optional<std::expected<relay::StreamItem, TunnelError>>;
        while (!ended_) {
            if (parser_.next(event_)) {
                if (event_.data.empty()) continue;
                ++messages_;
                if (trimmed(event_.data) == "[DONE]") {
                    ended_ = true;
                    CORVO_LOG_INFO("SSE stream ended normally after {} messages in {}", messages_, elapsed());
                    co_return Result(relay::StreamItem(relay::StreamEnd{std::string("done"), std::nullopt, seq_}));
                }
                boost::system::error_code ec;
                bj::value payload = bj::parse(event_.data, ec);
                if (ec) {
                    CORVO_LOG_WARN("Failed to parse SSE data as JSON: {} - data: {}", ec.message(), event_.data);
                    payload = bj::string(event_.data);
                }
                ++seq_;
                co_return Result(relay::StreamItem(relay::StreamDelta{
                    event_.event.empty() ? std::string("message") : event_.event, std::move(payload), seq_}));
            }
            if (body_ended_) {
                ended_ = true;
                CORVO_LOG_INFO("SSE stream ended (connection closed) after {} messages in {}", messages_, elapsed());
                bj::object stats;
                stats["message_count"] = messages_;
                stats["duration_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - start_)
                                           .count();
                co_return Result(relay::StreamItem(
                    relay::StreamEnd{std::string("connection_closed"), bj::value(std::move(stats)), seq_}));
            }
            auto reading = body_->read();
            auto read = co_await std::move(reading);
            // Abandoned: the stream was cancelled while it waited, which its task reports.
            if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
                ended_ = true;
                co_return Result();
            }
            std::optional<std::string> failure;
            if (!read) failure = std::move(read.error());
            else if (read->empty()) {
                body_ended_ = true;
                parser_.finish();
            } else {
                parser_.feed(*read);
            }
            if (!failure && parser_.exceeded()) failure = http::body_limit_text(parser_.max_bytes());
            if (failure) {
                ended_ = true;
                CORVO_LOG_ERROR("SSE stream error after {} messages in {}: {}", messages_, elapsed(), *failure);
                bj::object details;
                details["origin"] = "downstream";
                details["retryable"] = true;
                details["retry_after_ms"] = 5000;
                details["error_details"] = *failure;
                co_return Result(relay::StreamItem(
                    relay::StreamFailure{seq_, "SSE stream error: " + *failure, bj::value(std::move(details)), -32500}));
            }
        }
        co_return Result();
    }

private:
    static std::string_view trimmed(std::string_view data) {
        while (!data.empty() && std::isspace(static_cast<unsigned char>(data.front()))) data.remove_prefix(1);
        while (!data.empty() && std::isspace(static_cast<unsigned char>(data.back()))) data.remove_suffix(1);
        return data;
    }
    std::string elapsed() const { return base::duration_text(std::chrono::steady_clock::now() - start_); }

    std::unique_ptr<BodyChunks> body_;
    http::SseParser parser_;
    http::SseEvent event_;
    std::chrono::steady_clock::time_point start_;
    std::uint64_t seq_ = 0;
    std::uint64_t messages_ = 0;
    bool body_ended_ = false;
    bool ended_ = false;
};

// The body of a refused request, as far as the error bound keeps it.
asio::awaitable<std::string> error_body(http::CurlExchange& exchange, std::size_t bound) {
    std::string body;
    while (body.size() < bound) {
        auto piece = co_await exchange.read();
        if (!piece) {
            CORVO_LOG_WARN("Failed to read response body: {}", piece.error().text);
            co_return "Failed to read response body: " + piece.error().text;
        }
        if (piece->empty()) break;
        body.append(*piece, 0, std::min(piece->size(), bound - body.size()));
    }
    co_return json::utf8_lossy(body);
}

}  // namespace

std::unique_ptr<relay::ItemSource> sse_item_source(std::unique_ptr<BodyChunks> body) {
    return std::make_unique<SseItemSource>(std::move(body));
}

DefaultHandler::DefaultHandler(asio::any_io_executor executor, DefaultHandlerLimits limits)
    : http_(std::make_shared<http::CurlClient>(std::move(executor), std::nullopt)),
      limits_(limits),
      aws_(std::make_unique<AwsHandler>(http_, limits_)) {}

DefaultHandler::~DefaultHandler() = default;

asio::awaitable<std::expected<std::unique_ptr<relay::ItemSource>, TunnelError>> DefaultHandler::handle_request(
    relay::StreamRequestContext context) {
    using Result = std::expected<std::unique_ptr<relay::ItemSource>, TunnelError>;
    auto& request = context.request;
    if (auto provider = request.headers.find("X-Model-Provider");
        provider != request.headers.end() && provider->second == "aws") {
        auto bedrock = aws_->handle_request(context);
        co_return co_await std::move(bedrock);
    }
    CORVO_LOG_DEBUG("Handling SSE request to: {}", request.url);
    const std::string method = upper(request.method);
    static constexpr std::string_view methods[] = {"GET", "POST", "PUT", "PATCH", "DELETE"};
    if (std::find(std::begin(methods), std::end(methods), method) == std::end(methods))
        co_return Result(std::unexpected(TunnelError::of(TunnelError::Kind::InvalidConfig, "Unsupported HTTP method: " + method)));
    // Only the web's own schemes: a relay request must not read local files or reach other services.
    auto parsed = boost::urls::parse_uri(request.url);
    const std::string scheme = parsed ? lower(parsed->scheme()) : std::string();
    if (scheme != "http" && scheme != "https")
        co_return Result(std::unexpected(TunnelError::of(TunnelError::Kind::InvalidConfig,
                                                         "Unsupported URL scheme: " + (parsed ? scheme : request.url))));

    http::CurlRequest curl;
    curl.method = method;
    curl.url = with_query(request.url, request.query);
    for (const auto& [name, value] : request.headers)
        if (lower(name) != "content-length") curl.headers.insert(name, value);
    if (request.body) curl.body = std::move(request.body->text);
    CORVO_LOG_DEBUG("Built HTTP request for URL: {}", request.url);
    CORVO_LOG_DEBUG("Starting SSE stream processing with response signal");

    auto exchange = http_->start(std::move(curl), http::TransferOptions{limits_.connect_timeout});
    const auto deadline = std::chrono::steady_clock::now() + limits_.request_timeout;
    auto waiting = base::unless_cancelled(exchange->head_before(deadline), context.token);
    auto waited = co_await std::move(waiting);
    if (!waited) co_return Result(std::unexpected(TunnelError::of(TunnelError::Kind::Cancelled)));
    if (!*waited) {
        const std::string text = "request timed out after " + base::duration_text(limits_.request_timeout);
        CORVO_LOG_ERROR("Failed to send HTTP request: {}", text);
        co_return Result(std::unexpected(
            TunnelError::of_websocket(relay::RelayWebSocketError(relay::RelayWebSocketError::Kind::network_io, text))));
    }
    auto& head = **waited;
    if (!head) {
        CORVO_LOG_ERROR("Failed to send HTTP request: {}", head.error().text);
        co_return Result(std::unexpected(TunnelError::of_websocket(
            relay::RelayWebSocketError(relay::RelayWebSocketError::Kind::network_io, head.error().text))));
    }
    if (head->status < 200 || head->status > 299) {
        const std::string text = status_text(head->status);
        CORVO_LOG_ERROR("HTTP request failed with status: {} ({})", head->status, text);
        auto reading = error_body(*exchange, http::BodyLimits::from_settings().error_body);
        std::string body = co_await std::move(reading);
        co_return Result(std::unexpected(
            TunnelError::http_response(static_cast<std::uint16_t>(head->status), text, std::move(body))));
    }
    co_return Result(sse_item_source(std::make_unique<ExchangeChunks>(std::move(exchange))));
}

}  // namespace corvo::custom_model_proxy_client
