#include "infrastructure/zuka_net/zuka_net_client.hpp"

#include "infrastructure/http/body_limits.hpp"
#include "infrastructure/http/headers.hpp"
#include "infrastructure/http/url.hpp"
#include "infrastructure/net_bridge/bridge.hpp"
#include "infrastructure/net_bridge/error_mapping.hpp"
#include "infrastructure/net_bridge/header_helpers.hpp"
#include "infrastructure/net_timeout/request_watchdog.hpp"

#include "corvo/base/json_text.hpp"
#include "corvo/base/log.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <limits>

namespace corvo::zuka_net {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
using Kind = http::HTTPRequestError::Kind;
using Attempt = std::expected<http::JsonReply, http::HTTPRequestError>;

http::HTTPRequestError error_of(Kind kind, std::int32_t code, std::string message, std::int32_t status = 0) {
    return http::HTTPRequestError{kind, code, status, std::move(message)};
}

bool visible_ascii(std::string_view v) {
    for (unsigned char c : v)
        if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
    return true;
}

asio::awaitable<void> pause_ms(std::uint64_t ms) {
    if (ms == 0) co_return;
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
    co_await timer.async_wait(asio::use_awaitable);
}

Attempt handle_response(net_bridge::BridgeResponse response, const std::string& url) {
    http::HeaderMap seen;
    for (const auto& [k, v] : response.headers)
        if (http::is_valid_header_name(k) && http::is_valid_header_value(v)) seen.insert(k, v);
    CORVO_LOG_INFO("[ZukaNetHTTPClient] url {}, response_headers: {}", url, base::redact_secrets(seen.debug_text()));
    if (response.status >= 200 && response.status <= 299) {
        auto parsed = json::parse_strict(response.body, 128);
        if (!parsed) {
            // The body may carry tokens (an upload token's reply): only its masked start is logged.
            CORVO_LOG_ERROR("[ZukaNetHTTPClient] json parse error: {}, url: {}, body: {}", parsed.error().message, url,
                            base::cut_for_log(base::redact_secrets(json::utf8_lossy(response.body)), 512));
            return std::unexpected(error_of(Kind::request, 701, parsed.error().message, response.status));
        }
        return http::JsonReply{std::move(parsed->value), std::move(response.headers)};
    }
    std::string text = json::utf8_lossy(response.body);
    if (auto body = http::parse_http_error_response(text))
        return std::unexpected(error_of(Kind::request, body->code, std::move(body->message), response.status));
    const std::int32_t code = net_bridge::classify_env_proxy_error(response.status, text);
    return std::unexpected(error_of(Kind::request, code, std::move(text), response.status));
}

}  // namespace

asio::awaitable<std::expected<http::JsonReply, http::HTTPRequestError>> ZukaNetHTTPClient::fetch_value(
    std::string method, std::string url, http::HeaderMap headers, std::string body, http::HTTPTimeoutConfig timeouts) const {
    using namespace asio::experimental::awaitable_operators;
    const std::int32_t d = default_code();
    const bool get = method == "GET";
    bool no_proxy = false;
    std::optional<http::HTTPRequestError> last;
    for (std::uint64_t attempt = 0; attempt < timeouts.max_retry_count;) {
        // ---- the request ----
        http::HeaderMap map = net_bridge::build_request_headers(method, headers);
        if (!map.contains("user-agent")) map.insert("user-agent", "VemoClient/Pylox");
        auto request = net_bridge::BridgeRequest::create(url);
        request.set_transport(net_bridge::TransportChoice::host_network()).set_method(method);
        for (const auto& [k, v] : map) net_bridge::insert_header_str(request, k, visible_ascii(v) ? v : std::string_view());
        if (no_proxy) net_bridge::set_no_proxy_header(request);
        if (!get) {
            request.set_body(body);
            if (!request.headers.contains("content-type")) request.headers.insert("content-type", "application/json");
        }

        // ---- the send, raced against the watchdog of an internal client ----
        std::optional<Attempt> outcome;  // set by the watchdog when it wins
        auto watchdog = net_timeout::spawn_request_watchdog(internal_network_, timeouts.internal_network_timeout,
                                                            "ZukaNetHTTPClient");
        std::expected<net_bridge::BridgeResponse, net_bridge::BridgeError> sent;
        if (watchdog) {
            auto raced = co_await (net_bridge::request_builder_send(std::move(request)) || watchdog->receive());
            if (raced.index() == 1) {
                outcome = Attempt(std::unexpected(std::get<1>(std::move(raced))));
            } else {
                sent = std::get<0>(std::move(raced));
            }
        } else {
            sent = co_await net_bridge::request_builder_send(std::move(request));
        }
        if (!outcome) {
            outcome = sent ? handle_response(std::move(*sent), url)
                           : Attempt(std::unexpected(net_bridge::map_zukanet_error(std::move(sent.error()), d)));
        }

        // ---- the outcome ----
        if (*outcome) co_return std::move(*outcome);
        auto& e = outcome->error();
        if (e.kind == Kind::request || e.kind == Kind::internal_network_error) co_return std::move(*outcome);
        if (e.kind == Kind::proxy_connect) no_proxy = true;
        CORVO_LOG_ERROR("[ZukaNetHTTPClient] fetch error, url: {}, error: {}", url, net_bridge::error_chain_to_string(e));
        last = std::move(e);
        ++attempt;
        constexpr std::uint64_t longest = 24ull * 3600 * 1000;  // a saturated product waits a day at most
        const std::uint64_t wait = timeouts.retry_timeout > longest / attempt ? longest : attempt * timeouts.retry_timeout;
        co_await pause_ms(wait);
    }
    if (last) co_return std::unexpected(std::move(*last));
    co_return std::unexpected(error_of(Kind::default_error, d, "Unknown error occurred during fetch"));
}

void route_json_calls_through_host() {
    http::install_host_json_call([](http::HTTPClient client, std::string method, std::string url,
                                    http::HeaderMap headers, std::string body, http::HTTPTimeoutConfig timeouts)
                                     -> asio::awaitable<std::expected<http::JsonReply, http::HTTPRequestError>> {
        ZukaNetHTTPClient host(client.context.user_info.is_internal);
        co_return co_await host.fetch_value(std::move(method), std::move(url), std::move(headers), std::move(body),
                                            std::move(timeouts));
    });
}

}  // namespace corvo::zuka_net
