#pragma once
// One back-end endpoint: its operation name, method, path (a field of the gateway configuration,
// read afresh at each call, or fixed text), request record and reply record. Every JSON call of
// the back end is one constant of this form, called with a client and its request:
//
//     inline constexpr http::Endpoint<ProvidersListRequest, ProvidersListResponse> get_providers{
//         "get_providers", "POST", &http::GatewayConfig::providers_path};
//     auto reply = co_await get_providers(client, {});
//
// A row whose URL comes whole from its caller has the path `http::given_url` and is called with
// `to(client, url, request)`: the URL is sent as it stands, with no base joined and no backup URL.
//
// The call runs in a span named after the operation whose field `req` holds the request's debug
// form (credentials masked; built only while spans are observed) and goes through the one fetch.

#include "infrastructure/http/gateway_config.hpp"
#include "infrastructure/http/json_fetch.hpp"

#include "corvo/base/json_codec.hpp"
#include "corvo/base/trace.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace corvo::http {

// The request of an endpoint without parameters, written as {}.
struct EmptyBody {};
CORVO_JSON_RECORD(EmptyBody, (), ())

// The request of a GET endpoint that sends nothing, written as null.
struct Void {};
inline std::string corvo_json_debug(const Void&) { return "()"; }

// The path of a row whose caller gives the whole URL.
struct GivenUrl {};
inline constexpr GivenUrl given_url{};

// Where an endpoint lives: a path field of the gateway configuration, fixed text, or the URL its
// caller gives.
struct EndpointPath {
    std::string GatewayConfig::*field = nullptr;
    std::string_view text;
    bool whole_url = false;

    constexpr EndpointPath(std::string GatewayConfig::*f) : field(f) {}
    constexpr EndpointPath(const char* t) : text(t) {}
    constexpr EndpointPath(GivenUrl) : whole_url(true) {}

    std::string resolve() const;
};

inline constexpr std::string_view gateway_span_target = "corvo::infrastructure::adapter::llm";

namespace detail {
// Opens the operation's span with its target and `req` (left out when empty: nobody looks).
void open_endpoint_span(base::Span& span, std::string_view target, std::string req);
}  // namespace detail

template <class Request, class Reply>
struct Endpoint {
    using RequestType = Request;
    using ReplyType = Reply;

    std::string_view operation;
    std::string_view method;
    EndpointPath path;
    std::string_view target = gateway_span_target;

    boost::asio::awaitable<std::expected<Reply, HTTPRequestError>> operator()(HTTPClient client,
                                                                             Request request) const {
        std::string no_suffix;
        co_return co_await at(std::move(client), std::move(request), std::move(no_suffix));
    }

    // The call with `suffix` appended to the path (an id or version the endpoint's path ends with).
    boost::asio::awaitable<std::expected<Reply, HTTPRequestError>> at(HTTPClient client, Request request,
                                                                     std::string suffix) const {
        base::Span span(operation);
        open_span(span, request);
        std::optional<std::expected<Reply, HTTPRequestError>> out;
        co_await base::in_trace(span, call_into(out, std::move(client), std::move(request), std::move(suffix)));
        co_return std::move(*out);
    }

    // The call of a `given_url` row to `url`, sent as it stands.
    boost::asio::awaitable<std::expected<Reply, HTTPRequestError>> to(HTTPClient client, std::string url,
                                                                     Request request) const {
        co_return co_await at(std::move(client), std::move(request), std::move(url));
    }

    // The same call with the headers of the answer beside the reply.
    boost::asio::awaitable<std::expected<ReplyWithHeaders<Reply>, HTTPRequestError>> with_headers(
        HTTPClient client, Request request) const {
        base::Span span(operation);
        open_span(span, request);
        std::optional<std::expected<ReplyWithHeaders<Reply>, HTTPRequestError>> out;
        co_await base::in_trace(span, call_with_headers_into(out, std::move(client), std::move(request)));
        co_return std::move(*out);
    }

private:
    void open_span(base::Span& span, const Request& request) const {
        detail::open_endpoint_span(span, target, base::spans_observed() ? json::debug_form(request) : std::string());
    }
    boost::asio::awaitable<void> call_into(std::optional<std::expected<Reply, HTTPRequestError>>& out,
                                           HTTPClient client, Request request, std::string suffix) const {
        // a `given_url` row's suffix is its whole URL
        if (path.whole_url)
            out.emplace(co_await fetch_url<Reply>(std::move(client), std::move(suffix), std::string(method),
                                                  std::move(request)));
        else
            out.emplace(co_await fetch<Reply>(std::move(client), path.resolve() + suffix, std::string(method),
                                              std::move(request)));
    }
    boost::asio::awaitable<void> call_with_headers_into(
        std::optional<std::expected<ReplyWithHeaders<Reply>, HTTPRequestError>>& out, HTTPClient client,
        Request request) const {
        out.emplace(co_await fetch_with_response_headers<Reply>(std::move(client), path.resolve(),
                                                                std::string(method), std::move(request)));
    }
};

}  // namespace corvo::http

namespace corvo::json {
template <>
struct Codec<http::Void> {
    static Result<http::Void> decode(const bj::value&, DecodeContext&) { return http::Void{}; }
    static bj::value encode(const http::Void&) { return nullptr; }
};
}  // namespace corvo::json

CORVO_JSON_RECORD_EXTERN(corvo::http::EmptyBody);
