#pragma once
// One JSON call to the back end over the host's network stack: the request built for the request
// builder (host transport), raced against the internal-network watchdog for an internal client,
// a 2xx body decoded as JSON, every other outcome an HTTPRequestError. Failures below HTTP are
// tried again (retryCount attempts, n x retryTimeout apart, no proxy after a proxy failure); an
// HTTP status never is.

#include "infrastructure/http/header_map.hpp"
#include "infrastructure/http/http_error.hpp"
#include "infrastructure/http/json_fetch.hpp"
#include "infrastructure/http/timeout_config.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <expected>
#include <optional>
#include <string>

namespace corvo::zuka_net {

class ZukaNetHTTPClient {
public:
    explicit ZukaNetHTTPClient(std::optional<bool> internal_network = std::nullopt)
        : internal_network_(internal_network) {}

    // 996 for an internal-network client, else 997.
    std::int32_t default_code() const { return internal_network_.value_or(false) ? 996 : 997; }

    // The reply's JSON with its headers. `body`, the request's JSON text, is not sent with GET.
    boost::asio::awaitable<std::expected<http::JsonReply, http::HTTPRequestError>> fetch_value(
        std::string method, std::string url, http::HeaderMap headers, std::string body,
        http::HTTPTimeoutConfig timeouts) const;

private:
    std::optional<bool> internal_network_;
};

// The back end's JSON calls of http::fetch go through the host from now on.
void route_json_calls_through_host();

}  // namespace corvo::zuka_net
