/*
 * Prepares what a bridge request carries before it is sent: its headers and, on demand, a sealed
 * body. The header functions change the request in place and return the same reference, so calls
 * can be chained. Sealing takes the body by value and gives back either a body with its optional
 * pin and timestamp or an error.
 */
#include "infrastructure/net_bridge/header_helpers.hpp"

#include "corvo/base/encoding.hpp"

namespace corvo::net_bridge {

http::HeaderMap build_request_headers(std::string_view method, const http::HeaderMap& headers,
                                      const std::optional<http::HeaderMap>& more) {
    http::HeaderMap out;
    for (const auto& [k, v] : headers) out.insert(k, v);
    if (more)
        for (const auto& [k, v] : *more) out.insert(k, v);
    // Tested after both maps are in, so a content type from either one is kept. The method is
    // compared exactly, in upper case.
    if (method != "GET" && !out.contains("content-type")) out.insert("content-type", "application/json");
    return out;
}

BridgeRequest& insert_header_str(BridgeRequest& request, std::string_view name, std::string_view value) {
    // An invalid pair is dropped silently; the caller gets the same reference either way.
    if (!http::is_valid_header_name(name) || !http::is_valid_header_value(value)) return request;
    request.headers.insert(std::string(name), std::string(value));
    return request;
}

BridgeRequest& set_no_proxy_header(BridgeRequest& request) {
    return insert_header_str(request, "x-zukanet-proxy", "\"None\"");
}

BridgeRequest& set_long_timeout_headers(BridgeRequest& request) {
    insert_header_str(request, "X-ZukaNet-BypassDynamicTimeout", "1");
    insert_header_str(request, "x-zukanet-timeout", "86400");
    return insert_header_str(request, "X-ZukaNet-Timeout", "86400");
}

BridgeRequest& merge_headers(BridgeRequest& request, const http::HeaderMap& headers) {
    for (const auto& [k, v] : headers) request.headers.insert(k, v);
    return request;
}

// The length test is a cheap way out before the comparison; the name has 10 characters.
bool is_logid_header(std::string_view name) { return name.size() == 10 && http::header_name_equal(name, "X-Qz-Logid"); }

std::expected<SealedRequestBody, http::HTTPRequestError> seal_request_body(
    std::string body, const std::optional<http::HttpRequestOptions>& options, const http::BodySealer* sealer) {
    // An unset flag counts like false. This return comes before the sealer is looked at, so a null
    // sealer is fine when no sealing is asked for.
    if (!options || options->seal_body != true) return SealedRequestBody{std::move(body), std::nullopt, std::nullopt};
    auto fail = [](std::string m) {
        return std::unexpected(http::HTTPRequestError{http::HTTPRequestError::Kind::default_error, 1000000, 0, std::move(m)});
    };
    if (!sealer) return fail("no body sealer is configured");
    auto sealed = sealer->seal(body);
    if (!sealed) return fail(sealed.error());
    // Hex takes two digits for each byte, so a pin of 16 digits stands for 8 random bytes.
    return SealedRequestBody{std::move(sealed->text), base::to_hex(std::span<const unsigned char>(sealed->random)),
                             std::to_string(sealed->sealed_at)};
}

}  // namespace corvo::net_bridge
