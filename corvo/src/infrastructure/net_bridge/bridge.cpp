#include "infrastructure/net_bridge/bridge.hpp"

#include "infrastructure/http/body_limits.hpp"
#include "infrastructure/http/proxy_settings.hpp"
#include "infrastructure/util/text_helpers.hpp"

#include "zuka/ipc/host_net.hpp"

#include "corvo/base/deadline.hpp"
#include "corvo/base/env.hpp"
#include "corvo/base/json_text.hpp"
#include "corvo/base/runtime.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

namespace corvo::net_bridge {
namespace {

namespace asio = boost::asio;

asio::awaitable<void> pause_ms(std::uint64_t ms) {
    if (ms == 0) co_return;
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
    co_await timer.async_wait(asio::use_awaitable);
}

bool visible_ascii(std::string_view v) {
    for (unsigned char c : v)
        if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
    return true;
}

HeaderPairs printable_headers(const std::vector<std::pair<std::string, std::string>>& in) {
    HeaderPairs out;
    out.reserve(in.size());
    for (const auto& [k, v] : in) out.emplace_back(k, visible_ascii(v) ? v : std::string());
    return out;
}

class Transport {
public:
    virtual ~Transport() = default;
    virtual asio::awaitable<std::expected<BridgeResponse, BridgeError>> send_async(BridgeRequest request) = 0;
};

// ---- the plain clients ----

struct PlainProfile {
    std::optional<std::chrono::milliseconds> connect_timeout;
    std::optional<std::chrono::milliseconds> whole_request;
};

struct PlainClient {
    std::shared_ptr<http::CurlClient> client;
    PlainProfile profile;
};

std::shared_ptr<http::CurlClient> new_plain_client() {
    std::optional<std::string> no_proxy;
    for (auto var : base::env::no_proxy_vars)
        if (auto v = base::read_env_var(var)) {
            no_proxy = std::move(v);
            break;
        }
    return std::make_shared<http::CurlClient>(base::task_runtime().executor(), http::proxy_url_from_env(), no_proxy);
}

// Built once each, on first use. The pooled-connection and keep-alive times are curl's own.
PlainClient process_plain_client(std::uint8_t profile) {
    static const PlainClient fallback{new_plain_client(), {}};
    static const PlainClient long_lived{new_plain_client(), {}};
    static const PlainClient quick{new_plain_client(), {std::chrono::seconds(3), std::chrono::seconds(5)}};
    if (profile == 1) return long_lived;
    if (profile == 2) return quick;
    return fallback;
}

std::string plain_method(std::string_view m) {
    for (std::string_view known : {"GET", "POST", "PUT", "DELETE", "PATCH", "HEAD", "OPTIONS"})
        if (m == known) return std::string(known);
    return "POST";
}

class PlainTransport final : public Transport {
public:
    explicit PlainTransport(PlainClient client) : client_(std::move(client)) {}

    asio::awaitable<std::expected<BridgeResponse, BridgeError>> send_async(BridgeRequest request) override {
        const RetrySetting retry = request.retry.value_or(RetrySetting{2, 100});
        for (std::uint64_t attempt = 0;; ++attempt) {
            auto outcome = co_await attempt_once(request);
            if (outcome) co_return outcome;
            if (attempt >= retry.max_retries) co_return outcome;
            co_await pause_ms(retry.retry_delay_ms);
        }
    }

private:
    asio::awaitable<std::expected<BridgeResponse, BridgeError>> attempt_once(const BridgeRequest& request) {
        using Result = std::expected<BridgeResponse, BridgeError>;
        auto fail = [](std::string text) { return Result(std::unexpected(BridgeError::transport_error(std::move(text)))); };
        for (const auto& [k, v] : request.headers)
            if (!http::is_valid_header_name(k) || v.find_first_of("\r\n") != std::string::npos)
                co_return fail("invalid header: " + k);
        http::CurlRequest r{plain_method(request.method), request.url, request.headers, request.body};
        const auto deadline = client_.profile.whole_request
                                  ? std::chrono::steady_clock::now() + *client_.profile.whole_request
                                  : base::SteadyTime::max();
        auto exchange = client_.client->start(std::move(r), http::TransferOptions{client_.profile.connect_timeout});
        auto head = co_await exchange->head_before(deadline);
        if (!head) co_return fail("operation timed out");
        if (!*head) co_return fail(head->error().text);
        BridgeResponse out{static_cast<std::uint16_t>((*head)->status), printable_headers((*head)->headers), {}};
        const std::size_t limit = http::BodyLimits::from_settings().json_body;
        for (;;) {
            auto bytes = co_await exchange->read_before(deadline);
            if (!bytes) co_return fail("operation timed out");
            if (!*bytes) co_return fail(bytes->error().text);
            if ((*bytes)->empty()) break;
            if (out.body.size() + (*bytes)->size() > limit) co_return fail(http::body_limit_text(limit));
            out.body += **bytes;
        }
        co_return out;
    }

    PlainClient client_;
};

// ---- the host's network stack ----

zuka::net::NetRequest net_request_of(const BridgeRequest& request) {
    auto r = zuka::net::NetRequest::create(request.method, request.url);
    r.header_keys.reserve(request.headers.size() + 1);  // and the request id's
    r.header_values.reserve(request.headers.size() + 1);
    for (const auto& [k, v] : request.headers) zuka::net::push_header(r, k, visible_ascii(v) ? v : std::string_view());
    r.body = request.body.value_or(std::string());
    return r;
}

// The request as the host is handed it, its texts borrowed from `request`; "x-bridge-transport"
// is added as `tag_transport` would add it.
zuka::net::BorrowedRequest borrowed_of(const BridgeRequest& request) {
    zuka::net::BorrowedRequest r{request.method, request.url, {}, request.body ? std::string_view(*request.body) : ""};
    r.headers.reserve(request.headers.size() + 1);
    for (const auto& [k, v] : request.headers) r.headers.emplace_back(k, visible_ascii(v) ? v : std::string_view());
    if (!request.headers.contains("x-bridge-transport")) r.headers.emplace_back("x-bridge-transport", "zuka");
    return r;
}

BridgeError convert(const zuka::net::NetError& e) {
    if (e.code == zuka::net::NetError::Code::system_error)
        return BridgeError::backend_error(e.host_code, e.message, e.request_id);
    return BridgeError::transport_error(e.display());
}

// A whole response comes by `request_builder_send` itself: within its task a reply the host gave
// during Fetch costs no further task.
class HostTransport final {
public:
    asio::awaitable<std::expected<BridgeStreamingResponse, BridgeError>> send_streaming(BridgeRequest request) {
        using Result = std::expected<BridgeStreamingResponse, BridgeError>;
        auto started = co_await zuka::net::send_streaming(net_request_of(request));
        if (!started) co_return Result(std::unexpected(convert(started.error())));
        BridgeStreamingResponse out;
        out.status = narrow_status(started->status);
        out.headers = started->headers;
        if (out.status >= 200 && out.status <= 299) {
            out.events = BridgeEventStream(std::make_unique<zuka::net::NetBodyStream>(std::move(*started)));
            co_return out;
        }
        auto text = co_await zuka::net::text(std::move(*started));
        out.error_body = text ? std::move(*text) : std::string();
        co_return out;
    }
};

std::unique_ptr<Transport> select_transport(const TransportChoice& choice) {
    switch (choice.kind) {
    case TransportChoice::Kind::host: break;  // not made per request
    case TransportChoice::Kind::plain_client:
        if (choice.client) return std::make_unique<PlainTransport>(PlainClient{choice.client, {}});
        break;
    case TransportChoice::Kind::plain_profile: return std::make_unique<PlainTransport>(process_plain_client(choice.profile));
    case TransportChoice::Kind::default_plain: break;
    }
    return std::make_unique<PlainTransport>(process_plain_client(0));
}

std::size_t sequence_length(unsigned char lead) { return lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1; }

// Where the complete characters of `bytes` end: an unfinished one at the end waits.
std::size_t complete_prefix(std::string_view bytes) {
    for (std::size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
        const auto c = static_cast<unsigned char>(bytes[bytes.size() - back]);
        if ((c & 0xC0) == 0x80) continue;  // a continuation byte
        return sequence_length(c) > back ? bytes.size() - back : bytes.size();
    }
    return bytes.size();
}

std::string valid_or_lossy(std::string bytes) {
    if (json::is_valid_utf8(bytes)) return bytes;
    return json::utf8_lossy(bytes);
}

// The chunk as UTF-8 text (malformed sequences become U+FFFD) in `text`; a character split across
// chunks is completed from the next one. A chunk known to be ASCII after whole characters is the
// text as it is.
void take_utf8(std::string& text, std::string& carry, std::string bytes, bool ascii) {
    if (ascii && carry.empty()) {
        text = std::move(bytes);
        return;
    }
    std::string_view rest(bytes);
    std::string first;
    if (!carry.empty()) {
        const std::size_t need = sequence_length(static_cast<unsigned char>(carry[0]));
        const std::size_t take = std::min(need > carry.size() ? need - carry.size() : 0, rest.size());
        carry.append(rest.substr(0, take));
        rest.remove_prefix(take);
        if (carry.size() < need && rest.empty()) {
            text.clear();
            return;
        }
        first = valid_or_lossy(std::exchange(carry, std::string()));
    }
    const std::size_t cut = complete_prefix(rest);
    carry.assign(rest.substr(cut));
    if (first.empty()) {
        bytes.resize(cut);  // the chunk itself, no copy
        text = valid_or_lossy(std::move(bytes));
        return;
    }
    text = std::move(first) + valid_or_lossy(std::string(rest.substr(0, cut)));
}

}  // namespace

BridgeRequest BridgeRequest::create(std::string url) {
    BridgeRequest r;
    r.url = std::move(url);
    return r;
}

std::string BridgeError::debug_text() const {
    switch (kind) {
    case Kind::client_init: return "ClientInit";
    case Kind::transport: return "Transport(" + util::debug_string(text) + ")";
    case Kind::response_decode: return "ResponseDecode(" + util::debug_string(text) + ")";
    case Kind::backend:
        return fmt::format("Backend {{ code: {}, message: {}, request_id: {} }}", code, util::debug_string(message),
                           util::debug_string(request_id));
    }
    return "ClientInit";
}

std::uint16_t narrow_status(std::int32_t host_status) {
    const auto s = static_cast<std::uint16_t>(static_cast<std::uint32_t>(host_status) & 0xFFFF);
    return static_cast<std::uint16_t>(s - 100) < 900 ? s : std::uint16_t{500};
}

void tag_transport(BridgeRequest& request) {
    if (request.headers.contains("x-bridge-transport")) return;
    request.headers.insert("x-bridge-transport", request.transport.kind == TransportChoice::Kind::host
                                                     ? std::string("zuka")
                                                     : std::string(plain_transport_name));
}

namespace {

using SendResult = std::expected<BridgeResponse, BridgeError>;

// Outside the coroutine below, so that its frame holds neither the borrowed request nor the taken
// response.
void start_whole(std::optional<zuka::net::WholeResponse>& whole, const BridgeRequest& request) {
    whole.emplace(borrowed_of(request));
}

// The response, or the error once no retry is left; nothing when the request is to be sent again.
std::optional<SendResult> answer_of(std::optional<zuka::net::WholeResponse>& whole, bool last) {
    auto sent = whole->take(zuka::net::WholeResponse::IdKept::no);
    whole.reset();
    if (sent) return SendResult(BridgeResponse{narrow_status(sent->status), std::move(sent->headers), std::move(sent->buffered)});
    if (last) return SendResult(std::unexpected(convert(sent.error())));
    return std::nullopt;
}

asio::awaitable<SendResult> send_plain(BridgeRequest request) {
    tag_transport(request);
    auto plain = select_transport(request.transport);
    request.transport = {};
    if (!request.body) request.body.emplace();
    co_return co_await plain->send_async(std::move(request));
}

// Its frame stays small enough for the runtime to reuse: what does not wait is done by the helpers
// above, and the plain transports have their own frame.
asio::awaitable<SendResult> send_host(BridgeRequest request) {
    const RetrySetting retry = request.retry.value_or(RetrySetting{2, 100});
    for (std::uint64_t attempt = 0;; ++attempt) {
        std::optional<zuka::net::WholeResponse> whole;
        start_whole(whole, request);
        if (!whole->done()) co_await whole->wait();
        if (auto out = answer_of(whole, attempt >= retry.max_retries)) co_return std::move(*out);
        co_await pause_ms(retry.retry_delay_ms);
    }
}

}  // namespace

asio::awaitable<std::expected<BridgeResponse, BridgeError>> request_builder_send(BridgeRequest request) {
    if (request.transport.kind != TransportChoice::Kind::host) return send_plain(std::move(request));
    return send_host(std::move(request));
}

asio::awaitable<std::expected<BridgeResponse, std::string>> request_builder_send_debug(BridgeRequest request) {
    auto sent = co_await request_builder_send(std::move(request));
    if (!sent) co_return std::unexpected(sent.error().debug_text());
    co_return std::move(*sent);
}

asio::awaitable<std::expected<BridgeStreamingResponse, BridgeError>> request_builder_send_streaming(
    BridgeRequest request) {
    tag_transport(request);
    if (request.transport.kind != TransportChoice::Kind::host)
        co_return std::unexpected(BridgeError::client_init_error());
    request.transport = {};
    if (!request.body) request.body.emplace();
    HostTransport host;
    co_return co_await host.send_streaming(std::move(request));
}

// ---- the event stream of a host body ----

namespace {
// The most text of a chunk split at once, so that the splitter and the events taken from it hold
// about that much beside the chunk whatever the host's chunk size.
constexpr std::size_t split_slice = 64 * 1024;
}  // namespace

struct BridgeEventStream::State {
    std::unique_ptr<zuka::net::NetBodyStream> body;
    http::SseParser parser{http::BodyLimits::from_settings().event_line, http::decoded_body_budget()};
    std::string carry;
    // The text of the last chunk, split from `at` one slice at a time.
    std::string text;
    std::size_t at = 0;
    // The events taken from the splitter; [taken, count) are not handed out yet.
    std::vector<http::SseEvent> batch;
    std::size_t count = 0;
    std::size_t taken = 0;
    bool ended = false;

    // The next events into the batch: at least one, none once the stream has ended, or the failure.
    asio::awaitable<std::optional<BridgeError>> fill() {
        for (;;) {
            count = parser.next_all(batch);
            taken = 0;
            if (count) co_return std::nullopt;
            if (parser.exceeded()) {
                ended = true;
                body.reset();  // cancels the host request
                co_return BridgeError::transport_error("event stream line or event over the limit of " +
                                                       std::to_string(parser.max_bytes()) + " bytes");
            }
            if (at < text.size()) {
                const std::size_t n = std::min(split_slice, text.size() - at);
                parser.feed(std::string_view(text).substr(at, n));
                at += n;
                continue;
            }
            if (!body) {
                ended = true;
                co_return std::nullopt;
            }
            // A chunk that has come is taken without a wait (nor a frame for one).
            bool waits = false;
            auto chunk = body->ready_chunk(waits);
            if (waits) chunk = co_await body->next_chunk();
            if (!chunk) {
                body.reset();  // an event without its blank line is not dispatched
                continue;
            }
            if (!*chunk) {
                ended = true;
                body.reset();
                co_return convert(chunk->error());
            }
            take_utf8(text, carry, std::move((*chunk)->bytes), (*chunk)->ascii);
            at = 0;
        }
    }
};

BridgeEventStream::BridgeEventStream() = default;
BridgeEventStream::BridgeEventStream(std::unique_ptr<zuka::net::NetBodyStream> body) : state_(std::make_unique<State>()) {
    state_->body = std::move(body);
}
BridgeEventStream::BridgeEventStream(BridgeEventStream&&) noexcept = default;
BridgeEventStream& BridgeEventStream::operator=(BridgeEventStream&&) noexcept = default;
BridgeEventStream::~BridgeEventStream() = default;

asio::awaitable<std::optional<std::expected<http::SseEvent, BridgeError>>> BridgeEventStream::next() {
    using Item = std::expected<http::SseEvent, BridgeError>;
    if (!state_) co_return std::nullopt;
    auto& s = *state_;
    if (s.taken == s.count) {
        if (s.ended) co_return std::nullopt;
        auto failed = co_await s.fill();
        if (failed) co_return Item(std::unexpected(std::move(*failed)));
        if (s.count == 0) co_return std::nullopt;
    }
    co_return Item(std::move(s.batch[s.taken++]));
}

asio::awaitable<std::expected<std::span<http::SseEvent>, BridgeError>> BridgeEventStream::next_events() {
    using Result = std::expected<std::span<http::SseEvent>, BridgeError>;
    if (!state_) co_return Result();
    auto& s = *state_;
    if (s.taken == s.count) {
        if (s.ended) co_return Result();
        auto failed = co_await s.fill();
        if (failed) co_return Result(std::unexpected(std::move(*failed)));
    }
    const auto out = std::span(s.batch).subspan(s.taken, s.count - s.taken);
    s.taken = s.count;
    co_return out;
}

}  // namespace corvo::net_bridge
