#pragma once
// Headers and body of a bridge request: the JSON content type, header insertion and merging, the
// header that turns the host's proxy off, the headers that lift its time-out for long streams,
// the back end's log-id header, and the optional sealing of a body.

#include "infrastructure/http/client.hpp"
#include "infrastructure/http/event_stream.hpp"
#include "infrastructure/http/header_map.hpp"
#include "infrastructure/http/http_error.hpp"
#include "infrastructure/net_bridge/bridge.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace corvo::net_bridge {

// The two maps in order (a later value wins); "content-type: application/json" unless GET or set.
http::HeaderMap build_request_headers(std::string_view method, const http::HeaderMap& headers,
                                      const std::optional<http::HeaderMap>& more = std::nullopt);
// Inserts the header when name and value are valid; else the request is left as it was.
BridgeRequest& insert_header_str(BridgeRequest& request, std::string_view name, std::string_view value);
// "x-zukanet-proxy": "None" in double quotes: the host goes without a proxy.
BridgeRequest& set_no_proxy_header(BridgeRequest& request);
// "X-ZukaNet-BypassDynamicTimeout" 1, libzuka_net's "x-zukanet-timeout" and "X-ZukaNet-Timeout" 86400.
BridgeRequest& set_long_timeout_headers(BridgeRequest& request);
BridgeRequest& merge_headers(BridgeRequest& request, const http::HeaderMap& headers);
// "X-Qz-Logid" in any case.
bool is_logid_header(std::string_view name);

struct SealedRequestBody {
    std::string body;
    std::optional<std::string> pin;        // 16 lower-case hex digits
    std::optional<std::string> timestamp;  // decimal
};
// The body unchanged unless the options ask for sealing; a sealing failure is Default 1000000.
std::expected<SealedRequestBody, http::HTTPRequestError> seal_request_body(
    std::string body, const std::optional<http::HttpRequestOptions>& options, const http::BodySealer* sealer);

}  // namespace corvo::net_bridge
