// The HTTP client and its layer stack, outermost first:
//   1 error mapping, 2 response body boxing (our Body already is both), 3 sensitive request headers,
//   4 request id, 5 trace, 6 cloud configuration, 7 rate limit, 8 total time-out, 9 idle time-outs,
//   10 network limit, 11 request-id propagation, 12 redirects, 13 retry, 14 default "accept",
//   15 sensitive response headers, 16 composite requests, 17 engine backend.
// Layers 1 to 12 run once per request, 13 to 17 once per redirect, 14 to 17 once per attempt.
#include "fetch/layers.hpp"

#include "core/config.hpp"
#include "core/log.hpp"
#include "fetch/backend.hpp"
#include "pylox/error.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <charconv>

namespace zuka_net::fetch {
namespace {

constexpr const char* kRequestSensitive[] = {"authorization", "proxy-authorization", "cookie"};
constexpr const char* kResponseSensitive[] = {"set-cookie"};

void request_id_layer(Request& req) {
    auto header = req.headers.remove("x-request-id");
    auto ext = req.extensions.remove<RequestId>();
    std::string id = header ? *header : ext ? ext->value : generate_request_id();
    req.headers.set("x-request-id", id);
    req.extensions.insert(RequestId{id});
}

boost::asio::awaitable<Result<Response>> refused(Error e) { co_return std::unexpected(std::move(e)); }

// Layer 14 before an attempt goes down, layer 15 on its way back.
void default_accept(Request& req) {
    if (!req.headers.contains("accept")) req.headers.set("accept", "*/*");
}
void mark_sensitive_response(Result<Response>& r) {
    if (r)
        for (const char* name : kResponseSensitive) r->head.headers.mark_sensitive(name);
}

bool is_retryable(const Error& e) {
    const auto* p = e.as<pylox::Error>();
    if (!p) return false;
    const auto* f = std::get_if<pylox::Failed>(&p->value());
    return f && (f->code == 1 || f->code == 7 || f->code == 9);
}

}  // namespace

void propagate_request_id(const std::string& id, Response& resp) {
    if (const std::string* own = resp.head.headers.get("x-request-id")) {
        resp.head.extensions.insert(RequestId{*own});
        return;
    }
    resp.head.headers.set("x-request-id", id);
    resp.head.extensions.insert(RequestId{id});
}

boost::asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point t) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, t);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

std::optional<std::uint64_t> take_request_timeout(Request& req) {
    auto v = req.headers.remove(kTimeoutHeader);
    if (!v || !is_visible_ascii(*v) || v->empty()) return std::nullopt;
    std::uint64_t n = 0;
    auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
    if (ec != std::errc{} || p != v->data() + v->size()) return std::nullopt;
    return n;
}

HttpClient& http_client() {
    static HttpClient* c = new HttpClient;  // lives until the process ends
    return *c;
}

// The layers that never wait hand over the next layer's awaitable instead of awaiting it in a
// coroutine frame of their own.
boost::asio::awaitable<Result<Response>> request(Request req) { return http_client().send(std::move(req)); }

boost::asio::awaitable<Result<Response>> HttpClient::send(Request req) {
    for (const char* name : kRequestSensitive) req.headers.mark_sensitive(name);
    request_id_layer(req);
    return trace_layer(std::move(req), *this);
}

// Layers 6 and 7, then the time-out layer's awaitable; called by the trace layer.
boost::asio::awaitable<Result<Response>> below_trace(Request req, HttpClient& c) {
    {
        std::shared_lock lock(c.rules_lock);
        cloud::configure_request(req, c.rules);
    }
    if (!rate_limit_take(req, c.buckets, c.buckets_lock, std::chrono::steady_clock::now()))
        return refused(Error::make<RateLimitError>());
    return custom_timeout_layer(std::move(req), std::chrono::seconds(600));
}

std::optional<Error> network_limit_refusal() {
    const Config* cfg = config();
    if (!cfg) return Error::make<NotReady>();
    if (auto reason = cfg->network_limit_check()) return Error::make<NetworkLimited>(*reason);
    return std::nullopt;
}

boost::asio::awaitable<Result<Response>> retry_layer(Request& req) {
    // A streamed body can be sent once: one attempt, which takes the body; the rest of the request
    // stays with the caller (a redirect resolves its location against the URI).
    if (!req.body.is_full()) {
        Request attempt = clone_request(req);
        attempt.body = std::move(req.body);
        default_accept(attempt);
        auto r = co_await composite_layer(std::move(attempt));
        mark_sensitive_response(r);
        co_return r;
    }
    const auto* rc = req.extensions.get<RetryCount>();
    const std::uint64_t limit = rc ? rc->count : 2;
    const bool idempotent = req.extensions.contains<Idempotent>();
    std::uint64_t counter = 0;
    for (;;) {
        // Every attempt is a copy of the request as it came in.
        Request attempt = clone_request(req);
        attempt.body = *req.body.try_clone();
        default_accept(attempt);
        auto r = co_await composite_layer(std::move(attempt));
        mark_sensitive_response(r);
        if (r || counter >= limit) co_return r;
        if (!idempotent && !is_retryable(r.error())) co_return r;
        ++counter;
    }
}

bool rate_limit_take(Request& req, std::map<std::string, TokenBucket>& buckets, std::mutex& m,
                     std::chrono::steady_clock::time_point now) {
    const auto* rule = req.extensions.get<RateLimitRule>();
    if (!rule) return true;
    std::string key;
    if (std::holds_alternative<RateLimitRule::Domain>(rule->key)) {
        key = "domain: " + (req.uri.has_authority() && !req.uri.host().empty() ? std::string(req.uri.host())
                                                                                 : std::string("unknown"));
    } else if (std::holds_alternative<RateLimitRule::Uri>(rule->key)) {
        key = "uri: " + std::string(req.uri.buffer());
    } else if (const auto* h = std::get_if<RateLimitRule::Header>(&rule->key)) {
        if (!is_header_name(h->name)) return true;
        const std::string* v = req.headers.get(h->name);
        if (!v || !is_visible_ascii(*v)) return true;
        key = "header:" + h->name + ":" + *v;
    } else {
        key = std::get<RateLimitRule::Fixed>(rule->key).key;
    }
    std::lock_guard lock(m);
    auto it = buckets.find(key);
    if (it == buckets.end()) {
        const double rate = rule->window_secs ? static_cast<double>(rule->capacity) / rule->window_secs
                                              : static_cast<double>(rule->capacity);
        it = buckets.emplace(key, TokenBucket{rule->capacity, rule->capacity, rate, now,
                                              std::chrono::seconds(rule->window_secs)}).first;
    }
    auto& b = it->second;
    const auto elapsed = now - b.last_refill;
    if (elapsed >= b.window) {
        b.tokens = b.capacity;
        b.last_refill = now;
    } else {
        const double add_f = std::chrono::duration<double>(elapsed).count() * b.refill_rate;
        std::uint64_t add = 0;
        if (add_f > 0) add = add_f >= 1.8446744073709552e19 ? UINT64_MAX : static_cast<std::uint64_t>(add_f);
        b.tokens = add >= b.capacity - std::min(b.capacity, b.tokens) ? b.capacity : b.tokens + add;
        if (add > 0) b.last_refill = now;
    }
    if (b.tokens == 0) return false;
    --b.tokens;
    return true;
}

}  // namespace zuka_net::fetch
