#pragma once
// The JSON call of the back end: one record posted as the JSON body, the reply decoded into the
// caller's record. Client network failures are tried again (the time-out settings' retry count
// and pause), a resolver failure switches to the backup URL and a proxy failure goes direct;
// the failure that ends the call is returned as it came.

#include "infrastructure/http/client.hpp"
#include "infrastructure/http/http_error.hpp"

#include "corvo/base/json_codec.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <expected>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace corvo::http {

// The code of a reply body that does not decode into the expected record.
inline constexpr std::int32_t undecodable_reply_code = 701;

struct JsonReply {
    boost::json::value body;
    std::vector<std::pair<std::string, std::string>> headers;
};

// The call through the host's network stack, when start-up installs one: the URL and headers
// made, the rest is its own (attempts, codes).
using HostJsonCall = std::function<boost::asio::awaitable<std::expected<JsonReply, HTTPRequestError>>(
    HTTPClient client, std::string url, HeaderMap headers, boost::json::value body, HTTPTimeoutConfig timeouts)>;
void install_host_json_call(HostJsonCall call);

// POSTs `body` to `path` and returns the parsed reply with its headers.
boost::asio::awaitable<std::expected<JsonReply, HTTPRequestError>> fetch_json_value(HTTPClient client,
                                                                                  std::string path,
                                                                                  boost::json::value body);

// The reply decoded into `Reply`; an undecodable one fails with code 701 and the decoder's message.
std::expected<boost::json::value, HTTPRequestError> undecodable_reply(std::string message);

template <class Reply, class Request>
boost::asio::awaitable<std::expected<Reply, HTTPRequestError>> fetch(HTTPClient client, std::string path,
                                                                     Request request) {
    auto reply = co_await fetch_json_value(client, std::move(path), json::encode(request));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    auto decoded = json::from_value<Reply>(reply->body);
    if (!decoded) co_return std::unexpected(undecodable_reply(std::move(decoded.error().message)).error());
    co_return std::move(*decoded);
}

}  // namespace corvo::http
