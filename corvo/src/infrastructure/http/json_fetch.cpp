/*
 * Sends one JSON request and returns the parsed reply with its headers, either through a call the
 * host has installed or directly over the HTTP client. `fetch_json` picks the road once per call,
 * from a copy of the installed function taken under a mutex. On the direct road `single_fetch`
 * makes one attempt and reports through `final` whether a reply had begun. The loop around it then
 * returns, moves to the backup URL, goes around the proxy, or pauses and tries again.
 */
#include "infrastructure/http/json_fetch.hpp"

#include "infrastructure/http/body_limits.hpp"
#include "infrastructure/http/event_stream.hpp"
#include "infrastructure/http/headers.hpp"
#include "infrastructure/http/request_within.hpp"
#include "infrastructure/http/url.hpp"

#include "corvo/base/deadline.hpp"
#include "corvo/base/json_text.hpp"
#include "corvo/base/log.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

namespace corvo::http {

namespace asio = boost::asio;
namespace bj = boost::json;
using namespace boost::asio::experimental::awaitable_operators;
using Kind = HTTPRequestError::Kind;

namespace {

HTTPRequestError failure(Kind kind, std::int32_t code, std::string message) {
    HTTPRequestError e;
    e.kind = kind;
    e.code = code;
    e.message = std::move(message);
    return e;
}

// Decides which failures the loop may try again. The 996 and 997 that `single_fetch` makes itself
// do not get here, because it has set `final` by then; those tested here come from opening the
// stream.
bool is_client_network_error(const HTTPRequestError& e) {
    return e.kind == Kind::dns_error || (e.kind == Kind::default_error && (e.code == 996 || e.code == 997)) ||
           (e.kind == Kind::proxy_connect && e.code == 980);
}

// Suspends the coroutine without blocking its thread. The timer lives in the coroutine frame, so
// it lasts as long as the wait.
asio::awaitable<void> pause(std::chrono::milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

// The result always holds an error; callers with another value type take it out with `.error()`.
std::expected<bj::value, HTTPRequestError> undecodable_reply(std::string message) {
    return std::unexpected(failure(Kind::default_error, undecodable_reply_code,
                                   "error decoding response body: " + std::move(message)));
}

namespace {

// One request of the direct route and its whole reply. A failure once the reply has started is
// `final`: the call ends with it.
asio::awaitable<std::expected<JsonReply, HTTPRequestError>> single_fetch(const HTTPClient& client,
                                                                        const std::string& method,
                                                                        const std::string& url, const bj::value& body,
                                                                        bool bypass_proxy,
                                                                        const HTTPTimeoutConfig& timeouts, bool& final) {
    final = false;
    // Shared with the callback below, which keeps its own reference, so the vector stays valid for
    // as long as the stream options holding that callback do.
    auto headers = std::make_shared<std::vector<std::pair<std::string, std::string>>>();
    StreamRequestOptions options;
    options.on_response_headers =
        std::make_shared<std::function<void(const std::vector<std::pair<std::string, std::string>>&)>>(
            [headers](const std::vector<std::pair<std::string, std::string>>& h) { *headers = h; });
    auto shared_options = std::make_shared<const StreamRequestOptions>(std::move(options));
    auto opened = co_await fetch_stream(client, method, url, HeaderMap(), body, false, bypass_proxy, shared_options);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    // From here on each failure ends the call, be it a timeout, a broken body or bad JSON: the
    // server has begun to answer, and sending again could carry out the request twice.
    final = true;
    // An Asio awaitable does not start until it is awaited, so reading begins inside `within`,
    // under its deadline. The header timeout serves here as a fresh limit for the whole body,
    // counted from after the stream was opened.
    auto reading = read_whole_body(**opened, BodyLimits::from_settings().json_body);
    auto outcome = co_await base::within(std::chrono::seconds(timeouts.http_response_header_timeout), std::move(reading));
    // Picks the code of each pair: 994 or 995 when time runs out, 996 or 997 when reading fails,
    // the lower one for internal users. An unset flag counts as not internal.
    const bool internal = client.context.user_info.is_internal.value_or(false);
    if (!outcome) co_return std::unexpected(failure(Kind::default_error, internal ? 994 : 995, "deadline has elapsed"));
    auto& text = *outcome;
    // Two layers are unpacked: `outcome` tells whether the deadline was met, and `text` whether
    // the read itself succeeded.
    if (!text) co_return std::unexpected(failure(Kind::default_error, internal ? 996 : 997, std::move(text.error())));
    auto parsed = json::parse_strict(*text, 128);
    if (!parsed) co_return std::unexpected(undecodable_reply(parsed.error().message).error());
    co_return JsonReply{std::move(parsed->value), std::move(*headers)};
}

std::mutex host_call_mutex;
// A function-local static is built on first use, so installing a call works during static
// initialization too. Access it with `host_call_mutex` held.
HostJsonCall& host_call() {
    static HostJsonCall call;
    return call;
}
}  // namespace

// Replaces the earlier call; an empty function brings back the direct road. Requests that have
// already taken their copy go on with the old one.
void install_host_json_call(HostJsonCall call) {
    std::lock_guard lock(host_call_mutex);
    host_call() = std::move(call);
}

asio::awaitable<std::expected<JsonReply, HTTPRequestError>> detail::fetch_json(HTTPClient client, std::string path,
                                                                            std::string method, RequestBody body,
                                                                            CallTarget form) {
    HTTPTimeoutConfig timeouts = co_await get_timeout_config(client);
    // Copied so that the lock is released before the next `co_await`. A mutex held over a
    // suspension would block other callers and might be unlocked on another thread.
    HostJsonCall through_host;
    {
        std::lock_guard lock(host_call_mutex);
        through_host = host_call();
    }
    // The lambda is itself a coroutine, and its captures live in the closure, so `url_of`,
    // `client` and `path` must stay in place until the awaited URL is ready. For a whole URL
    // `use_backup` has no effect.
    auto url_of = [&client, &path, form](bool use_backup) -> asio::awaitable<std::string> {
        if (form == CallTarget::whole_url) co_return path;
        co_return co_await build_request_url(client, path, use_backup);
    };
    if (through_host) {
        std::string url = co_await url_of(false);
        // URL and headers are built while `client` is still intact, since the call below moves it
        // away. The host's result is returned as it is, with no retry here.
        HeaderMap headers = build_common_headers(client);
        std::string text = method == "GET" ? std::string() : body.text(body.record);
        co_return co_await through_host(std::move(client), std::move(method), std::move(url),
                                        std::move(headers), std::move(text), std::move(timeouts));
    }
    // Without the host: 3 attempts, n x 300 ms apart; one immediate attempt without proxy after a
    // proxy failure decides the call.
    constexpr std::uint64_t limit = 3;
    std::string url = co_await url_of(false);
    // Encoded once and passed by reference to each attempt.
    const bj::value value = body.value(body.record);
    bool bypass_proxy = false;
    std::optional<HTTPRequestError> last;
    // With a lasting DNS failure: attempt 1, pause 300 ms, attempt 2, pause 600 ms, attempt 3,
    // then the last failure is returned.
    for (std::uint64_t attempt = 0; attempt < limit;) {
        bool final = false;
        auto fetched = co_await single_fetch(client, method, url, value, bypass_proxy, timeouts, final);
        if (fetched || final) co_return fetched;
        HTTPRequestError e = std::move(fetched.error());
        // The proxyless attempt is returned whatever its outcome, so even a DNS failure in it
        // leads to no backup URL and no further attempt.
        if (e.kind == Kind::proxy_connect && !bypass_proxy) {
            bypass_proxy = true;
            CORVO_LOG_WARN("[HTTPClient] fetch proxy error, trying once without proxy: {}", display_text(e));
            co_return co_await single_fetch(client, method, url, value, bypass_proxy, timeouts, final);
        }
        // The backup URL stays in use for the rest of the call. The failed attempt still counts,
        // and the pause below still applies.
        if (e.kind == Kind::dns_error && form == CallTarget::path_with_backup) {
            url = co_await url_of(true);
            CORVO_LOG_WARN("[HTTPClient] fetch dns error, switch to backup url: {}", url);
        }
        // Other failures end the call at once: a `request` failure with status 500 is returned
        // after a single attempt.
        if (!is_client_network_error(e)) co_return std::unexpected(std::move(e));
        CORVO_LOG_WARN("[HTTPClient] fetch failed with client network error (attempt {}/{}): {}", attempt + 1, limit,
                       display_text(e));
        last = std::move(e);
        // Raised before the pause, so that the factor is 1 and then 2 and no pause follows the
        // last attempt.
        ++attempt;
        if (attempt < limit) co_await pause(std::chrono::milliseconds(300 * attempt));
    }
    if (last) co_return std::unexpected(std::move(*last));
    co_return std::unexpected(failure(Kind::default_error, -1, "Unknown error occurred during fetch"));
}

}  // namespace corvo::http
