/*
 * Keeps a proxied and a direct curl client for shared use, and runs stream requests and a probe
 * over them. The cache hands out copies of its shared pointers, so replacing the proxied client
 * does not destroy one that a caller still holds. Opening a stream takes such a copy, starts an
 * exchange and waits for the response head. The exchange then passes to a body object, through
 * which the caller reads the rest.
 */
#include "infrastructure/http/plain_client.hpp"

#include "infrastructure/http/headers.hpp"
#include "infrastructure/http/request_within.hpp"
#include "infrastructure/http/url.hpp"

#include "corvo/base/deadline.hpp"
#include "corvo/base/env.hpp"
#include "corvo/base/log.hpp"
#include "corvo/base/runtime.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <span>

namespace corvo::http {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// The order of `vars` sets the precedence. A variable that is set but empty is passed over, so a
// later one can still supply the value.
std::optional<std::string> first_set(std::span<const base::EnvVar> vars) {
    for (const auto& var : vars)
        if (auto v = base::read_env_var(var); v && !v->empty()) return v;
    return std::nullopt;
}

// Some("http://proxy:8080") or None; a user name and password in the proxy URL are not shown.
std::string proxy_debug(const std::optional<std::string>& proxy) {
    return proxy ? "Some(\"" + strip_url_credentials(*proxy) + "\")" : "None";
}

}  // namespace

PlainClientCache::PlainClientCache(asio::any_io_executor ex, ProxyLookup lookup, Clock clock)
    : ex_(std::move(ex)), lookup_(std::move(lookup)), clock_(std::move(clock)) {}

// The no-proxy list is read from the environment at each build, so a change to it takes effect
// only with the next rebuild.
std::shared_ptr<CurlClient> PlainClientCache::build(const std::optional<std::string>& proxy) const {
    return std::make_shared<CurlClient>(ex_, proxy, first_set(base::env::no_proxy_vars));
}

// The age counts from the last build, and only a rebuild resets it. After a build at 0 s, a call
// at 3 s returns without a lookup, while calls at 6 s and 7 s both look the proxy up and, if it is
// unchanged, return the same clients.
PlainClients PlainClientCache::get() {
    std::optional<std::string> current;
    {
        std::lock_guard lock(m_);
        // Building under the lock makes simultaneous first callers wait and share one pair.
        // `built_` is set last, so if a step throws, the next call starts over.
        if (!built_) {
            clients_.proxy = lookup_();
            clients_.proxied = build(clients_.proxy);
            // Has no proxy to follow, so it is built once and kept through later proxy changes.
            clients_.direct = std::make_shared<CurlClient>(ex_, std::nullopt);
            built_at_ = clock_();
            built_ = true;
        }
        if (clock_() - built_at_ < ttl) {
            CORVO_LOG_DEBUG("[PlainHttpClient] ttl not expired, return current client");
            return clients_;
        }
        current = lookup_();
        if (current == clients_.proxy) return clients_;
        CORVO_LOG_INFO("[PlainHttpClient] system proxy changed, new proxy: {} -> {}", proxy_debug(clients_.proxy),
                       proxy_debug(current));
    }
    // Built with the lock released, so other callers are not held up meanwhile. Two callers that
    // see the change together both build, and the client stored last stays.
    auto rebuilt = build(current);
    std::lock_guard lock(m_);
    clients_.proxied = std::move(rebuilt);
    clients_.proxy = std::move(current);
    built_at_ = clock_();
    return clients_;
}

PlainClients plain_http_client() {
    // Never destroyed: exchanges of detached work may still hold it while the process exits.
    static auto* cache = new PlainClientCache(base::task_runtime().executor());
    return cache->get();
}

namespace {

// Owns the exchange for as long as the body is read, and reduces a curl failure to its text, since
// the interface carries only strings.
class CurlBody final : public ResponseBody {
public:
    explicit CurlBody(std::unique_ptr<CurlExchange> exchange) : exchange_(std::move(exchange)) {}
    asio::awaitable<std::expected<std::string, std::string>> read() override {
        auto bytes = co_await exchange_->read();
        if (!bytes) co_return std::unexpected(bytes.error().text);
        co_return std::move(*bytes);
    }
    asio::awaitable<base::Waited<std::expected<std::string, std::string>>> read_before(
        base::SteadyTime deadline) override {
        auto waited = co_await exchange_->read_before(deadline);
        // The outer error concerns the wait, not the transfer, and is passed on unchanged.
        if (!waited) co_return std::unexpected(waited.error());
        using Bytes = std::expected<std::string, std::string>;
        // Wrapping in `Bytes` puts a transfer failure in the inner layer; the outer one stays
        // reserved for the wait.
        if (!*waited) co_return Bytes(std::unexpected(std::move(waited->error().text)));
        co_return Bytes(std::move(**waited));
    }

private:
    std::unique_ptr<CurlExchange> exchange_;
};

class PlainTransport final : public StreamTransport {
public:
    explicit PlainTransport(std::shared_ptr<PlainClientCache> cache) : cache_(std::move(cache)) {}

    void expect_open() override { CurlClient::wake_driver(); }

    asio::awaitable<std::expected<TransportResponse, TransportFailure>> open(TransportRequest request) override {
        PlainClients clients = cache_ ? cache_->get() : plain_http_client();
        // True only if a proxy is really in use. The proxied client may have been built without
        // one, and a connect failure then concerns the server itself.
        bool via_proxy = !request.bypass_proxy && clients.proxy.has_value();
        // A reference into the local `clients`, whose copied pointers keep the client alive over
        // the waits below, even if the cache swaps in a new one.
        auto& client = request.bypass_proxy ? clients.direct : clients.proxied;
        auto exchange = client->start(CurlRequest{request.method, request.url, std::move(request.headers),
                                                  std::move(request.body)},
                                      TransferOptions{request.connect_timeout});
        // Counted from after the start of the transfer, so connecting uses up this time too,
        // beside its own connect timeout.
        const auto head_deadline = std::chrono::steady_clock::now() + request.head_timeout;
        auto outcome = co_await exchange->head_before(head_deadline);
        if (!outcome) co_return std::unexpected(TransportFailure{TransportFailure::Kind::head_timeout, ""});
        auto& head = *outcome;
        if (!head) {
            auto kind = TransportFailure::Kind::other;
            // A name that does not resolve is reported as such with or without a proxy. Only a
            // connect failure through a proxy becomes `proxy_connect`; without one it stays
            // `other`.
            if (head.error().kind == CurlFailure::Kind::resolve_host) kind = TransportFailure::Kind::resolve_host;
            else if (head.error().kind == CurlFailure::Kind::connect && via_proxy)
                kind = TransportFailure::Kind::proxy_connect;
            co_return std::unexpected(TransportFailure{kind, head.error().text});
        }
        TransportResponse response;
        response.status = head->status;
        response.headers = std::move(head->headers);
        // Ownership passes to the body only on success; on the failure returns above, the exchange
        // is destroyed with this coroutine.
        response.body = std::make_unique<CurlBody>(std::move(exchange));
        co_return response;
    }

private:
    std::shared_ptr<PlainClientCache> cache_;
};

}  // namespace

// With a null cache the process-wide one is asked at each `open`, so later attempts can pick up a
// changed proxy.
std::shared_ptr<StreamTransport> plain_transport(std::shared_ptr<PlainClientCache> cache) {
    return std::make_shared<PlainTransport>(std::move(cache));
}

asio::awaitable<std::expected<ProbeResponse, CurlFailure>> network_probe(HTTPClient client) {
    std::string url = co_await build_request_url(client, client.api_paths.ping_path, false);
    HeaderMap headers = build_common_headers(client);
    // A copy of the shared pointer, so the client outlives the wait even if the cache replaces it.
    auto client_of_probe = plain_http_client().proxied;
    CurlRequest request{"GET", url, std::move(headers), std::nullopt};
    RequestBounds bounds{.body = BodyRead::always};
    auto answer = co_await request_within(*client_of_probe, std::move(request), std::move(bounds));
    if (!answer) co_return std::unexpected(std::move(answer.error().curl));
    co_return ProbeResponse{answer->status, std::move(answer->headers), std::move(answer->body)};
}

}  // namespace corvo::http
