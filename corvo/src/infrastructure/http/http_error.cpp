/*
 * Turns a request failure into text for failure items and logs, and turns a service's error body
 * into a code and a message. Both text functions choose their wording by the failure's kind, one
 * for display and one with its fields spelled out. The parser accepts an object or a two-element
 * array, and both shapes pass their code through the same range check. Whatever cannot be read
 * comes back as a string in the `expected`, and no state is kept between calls.
 */
#include "infrastructure/http/http_error.hpp"

#include "corvo/base/json_codec.hpp"
#include "corvo/base/json_text.hpp"

#include <fmt/format.h>

namespace corvo::http {

namespace bj = boost::json;

namespace {

// Boost.JSON can hold an integer as signed or as unsigned, so both forms are tried. 2147483648 is
// one above the i32 range, fails both tests and ends in the error text, as does a number held as a
// double.
std::expected<std::int32_t, std::string> code_of(const bj::value& v) {
    if (v.is_int64() && v.get_int64() >= INT32_MIN && v.get_int64() <= INT32_MAX)
        return static_cast<std::int32_t>(v.get_int64());
    // The limit is widened to unsigned rather than the value narrowed, so a huge value cannot wrap
    // into range before it is compared.
    if (v.is_uint64() && v.get_uint64() <= static_cast<std::uint64_t>(INT32_MAX))
        return static_cast<std::int32_t>(v.get_uint64());
    return std::unexpected("invalid type: " + json::unexpected_of(v) + ", expected i32");
}

}  // namespace

namespace {

std::string_view variant_name(HTTPRequestError::Kind k) {
    using K = HTTPRequestError::Kind;
    switch (k) {
        case K::request: return "Request";
        case K::request_can_retry: return "RequestCanRetry";
        case K::default_error: return "Default";
        case K::proxy_connect: return "ProxyConnect";
        case K::dns_error: return "DNSError";
        case K::internal_network_error: return "InternalNetworkError";
        case K::system_error: return "SystemError";
        case K::network_changed_error: return "NetworkChangedError";
        case K::network_disconnected_error: return "NetworkDisconnectedError";
    }
    // Reached only when `k` holds a value outside the enumerators.
    return "Default";
}

}  // namespace

std::string display_text(const HTTPRequestError& e) {
    using K = HTTPRequestError::Kind;
    switch (e.kind) {
        case K::request: return fmt::format("http request error: status_code {}, {}", e.status_code, e.message);
        case K::request_can_retry:
            return fmt::format("http request can retry error: status_code {}, {}", e.status_code, e.message);
        case K::default_error: return "http request error: " + e.message;
        case K::proxy_connect: return "http request connect error: " + e.message;
        // These two kinds share one text, so only `debug_text` tells them apart.
        case K::dns_error:
        case K::internal_network_error: return "http request dns error: " + e.message;
        case K::system_error: return "http request system error: " + e.message;
        case K::network_changed_error: return "http request network changed error: " + e.message;
        case K::network_disconnected_error: return "http request network disconnected error: " + e.message;
    }
    return e.message;
}

std::string debug_text(const HTTPRequestError& e) {
    // Serializing adds the quotes and escapes what is inside: a message of busy "now" becomes
    // "busy \"now\"", and a line break cannot split the output.
    std::string message = bj::serialize(bj::string_view(e.message));
    if (e.kind == HTTPRequestError::Kind::request || e.kind == HTTPRequestError::Kind::request_can_retry)
        return fmt::format("{} {{ code: {}, status_code: {}, message: {} }}", variant_name(e.kind), e.code,
                           e.status_code, message);
    return fmt::format("{} {{ code: {}, message: {} }}", variant_name(e.kind), e.code, message);
}

// Both conditions must hold. The search is case-sensitive and matches anywhere in the body, so an
// empty body gives -1 even with status 400.
std::int32_t is_check_env_failed_error(int status, std::string_view body) {
    return status == 400 && body.find("check env failed") != std::string_view::npos ? 981 : -1;
}

std::expected<HTTPErrorResponse, std::string> parse_http_error_response(std::string_view body) {
    auto parsed = json::parse_strict(body, 128);
    if (!parsed) return std::unexpected(parsed.error().message);
    const bj::value& v = parsed->value;
    HTTPErrorResponse out;
    if (v.is_array()) {
        const auto& a = v.get_array();
        // The array form is positional, as in [7, "busy"], so a shorter or longer one is refused
        // instead of being read in part.
        if (a.size() != 2)
            return std::unexpected("invalid length " + std::to_string(a.size()) +
                                   ", expected struct HTTPErrorResponse with 2 elements");
        auto c = code_of(a[0]);
        if (!c) return std::unexpected(c.error());
        if (!a[1].is_string()) return std::unexpected("invalid type: " + json::unexpected_of(a[1]) + ", expected a string");
        return HTTPErrorResponse{*c, std::string(a[1].get_string())};
    }
    if (!v.is_object())
        return std::unexpected("invalid type: " + json::unexpected_of(v) + ", expected struct HTTPErrorResponse");
    // Done before the lookups, because `find` yields a single value and would hide the repetition.
    // Only entries with an empty path and one of the two keys read here count; other repeated keys
    // are let pass.
    for (const auto& d : parsed->duplicates)
        if (d.path.empty() && (d.key == "code" || d.key == "message"))
            return std::unexpected("duplicate field `" + d.key + "`");
    const auto& o = v.get_object();
    auto code = o.find("code");
    if (code == o.end()) return std::unexpected(std::string("missing field `code`"));
    auto message = o.find("message");
    if (message == o.end()) return std::unexpected(std::string("missing field `message`"));
    // Types are checked once both fields are known to be there, so a missing `message` is reported
    // ahead of a `code` of the wrong type.
    auto c = code_of(code->value());
    if (!c) return std::unexpected(c.error());
    if (!message->value().is_string())
        return std::unexpected("invalid type: " + json::unexpected_of(message->value()) + ", expected a string");
    out.code = *c;
    out.message = std::string(message->value().get_string());
    return out;
}

}  // namespace corvo::http
