#pragma once
// The JSON call of the back end: one record sent with the call's method (as the JSON body, or as the
// query with GET), the reply decoded into the caller's record or taken as a free JSON value. Client
// network failures are tried again (the time-out settings' retry count and pause), a resolver
// failure switches to the backup URL and a proxy failure goes direct; the failure that ends the
// call is returned as it came.

#include "infrastructure/http/client.hpp"
#include "infrastructure/http/http_error.hpp"

#include "corvo/base/json_codec.hpp"
#include "corvo/base/json_record_text.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <expected>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace corvo::http {

// The code of a reply body that does not decode into the expected record.
inline constexpr std::int32_t undecodable_reply_code = 701;

struct JsonReply {
    boost::json::value body;
    std::vector<std::pair<std::string, std::string>> headers;
};

// A reply record with the headers of the answer that carried it.
template <class Reply>
struct ReplyWithHeaders {
    Reply reply;
    std::vector<std::pair<std::string, std::string>> headers;
};

// The call through the host's network stack, when start-up installs one: the URL and headers
// made, the rest is its own (attempts, codes). `body` is the request's JSON text, not sent with GET.
using HostJsonCall = std::function<boost::asio::awaitable<std::expected<JsonReply, HTTPRequestError>>(
    HTTPClient client, std::string method, std::string url, HeaderMap headers, std::string body,
    HTTPTimeoutConfig timeouts)>;
void install_host_json_call(HostJsonCall call);

// How a call's target becomes its URL: a path joined to the client's base, switching to the backup
// base after a resolver failure or not, or a whole URL sent as it stands.
enum class CallTarget { path_with_backup, path_without_backup, whole_url };

// The failure of a reply that does not decode: code 701 and the decoder's message.
std::expected<boost::json::value, HTTPRequestError> undecodable_reply(std::string message);

namespace detail {
// A call's request as the road that sends it takes it: the host's network stack its JSON text,
// written straight from the record; the direct road its JSON value. The record outlives the call.
struct RequestBody {
    const void* record;
    std::string (*text)(const void* record);
    boost::json::value (*value)(const void* record);
};

template <class Request>
RequestBody request_body(const Request& request) {
    return RequestBody{&request,
                       [](const void* r) { return json::serialized_text(*static_cast<const Request*>(r)); },
                       [](const void* r) { return json::encode(*static_cast<const Request*>(r)); }};
}

// The call with the reply as JSON and its headers.
boost::asio::awaitable<std::expected<JsonReply, HTTPRequestError>> fetch_json(HTTPClient client, std::string target,
                                                                             std::string method, RequestBody body,
                                                                             CallTarget form);

template <class Reply>
std::expected<Reply, HTTPRequestError> decode_reply(boost::json::value body) {
    if constexpr (std::is_same_v<Reply, boost::json::value>) {
        return body;
    } else {
        auto decoded = json::from_value<Reply>(body);
        if (!decoded) return std::unexpected(undecodable_reply(std::move(decoded.error().message)).error());
        return std::move(*decoded);
    }
}
}  // namespace detail

// The one call: `path` under the back end's base, any method; `Reply` is a record or
// boost::json::value.
template <class Reply, class Request>
boost::asio::awaitable<std::expected<Reply, HTTPRequestError>> fetch(HTTPClient client, std::string path,
                                                                     std::string method, Request request) {
    auto reply = co_await detail::fetch_json(std::move(client), std::move(path), std::move(method),
                                             detail::request_body(request), CallTarget::path_with_backup);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return detail::decode_reply<Reply>(std::move(reply->body));
}

// The same call to a whole URL, sent as it stands: no base joined, no backup URL.
template <class Reply, class Request>
boost::asio::awaitable<std::expected<Reply, HTTPRequestError>> fetch_url(HTTPClient client, std::string url,
                                                                         std::string method, Request request) {
    auto reply = co_await detail::fetch_json(std::move(client), std::move(url), std::move(method),
                                             detail::request_body(request), CallTarget::whole_url);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return detail::decode_reply<Reply>(std::move(reply->body));
}

// The same call with the answer's headers beside the reply; it has no backup URL.
template <class Reply, class Request>
boost::asio::awaitable<std::expected<ReplyWithHeaders<Reply>, HTTPRequestError>> fetch_with_response_headers(
    HTTPClient client, std::string path, std::string method, Request request) {
    auto reply = co_await detail::fetch_json(std::move(client), std::move(path), std::move(method),
                                             detail::request_body(request), CallTarget::path_without_backup);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    auto decoded = detail::decode_reply<Reply>(std::move(reply->body));
    if (!decoded) co_return std::unexpected(std::move(decoded.error()));
    co_return ReplyWithHeaders<Reply>{std::move(*decoded), std::move(reply->headers)};
}

}  // namespace corvo::http
