#pragma once
// The HTTP time-outs and retry settings of the IDE's dynamic configuration ("httpTimeoutConfig"):
// times in seconds, the retry pause in milliseconds. The member defaults are the fallback the
// client uses when the configuration gives none; "header", "sse" and "upstream" must be present
// in a section the IDE sends, the others take their defaults when left out.

#include "corvo/base/json_codec.hpp"

#include <cstdint>
#include <string_view>
#include <vector>

namespace corvo::http {

struct HTTPTimeoutConfig {
    std::uint64_t http_response_header_timeout = 60;  // until the response head of one attempt
    std::uint64_t http_sse_stream_timeout = 25;       // between two items of an event stream
    std::uint64_t http_upstream_call_timeout = 1200;
    std::uint64_t http_sse_no_event_timeout = 0;      // while fewer than three reconnects; 0: off
    std::uint64_t max_retry_count = 3;
    std::uint64_t retry_timeout = 500;
    std::vector<std::uint16_t> retry_http_code{502, 503, 504};
    std::uint64_t internal_network_timeout = 30;
    bool operator==(const HTTPTimeoutConfig&) const = default;
};
CORVO_JSON_RECORD(HTTPTimeoutConfig, (),
                  (http_response_header_timeout, http_sse_stream_timeout, http_upstream_call_timeout,
                   http_sse_no_event_timeout, max_retry_count, retry_timeout, retry_http_code,
                   internal_network_timeout))
inline constexpr json::Rename http_timeout_config_renames[] = {
    {"http_response_header_timeout", "header"}, {"http_sse_stream_timeout", "sse"},
    {"http_upstream_call_timeout", "upstream"},  {"http_sse_no_event_timeout", "noEvent"},
    {"max_retry_count", "retryCount"},           {"retry_timeout", "retryTimeout"},
    {"retry_http_code", "retryCode"},            {"internal_network_timeout", "internalNetworkTimeout"}};
inline constexpr std::string_view http_timeout_config_defaulted[] = {
    "http_sse_no_event_timeout", "max_retry_count", "retry_timeout", "retry_http_code", "internal_network_timeout"};
constexpr json::RecordOptions corvo_json_options(const HTTPTimeoutConfig*) {
    return {.renames = http_timeout_config_renames, .defaulted = http_timeout_config_defaulted};
}

}  // namespace corvo::http

CORVO_JSON_RECORD_EXTERN(corvo::http::HTTPTimeoutConfig);
