#pragma once
// The common headers of every back-end call, and the small readers they are made from.

#include "infrastructure/http/client.hpp"
#include "infrastructure/http/header_map.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace corvo::http {

// The text itself when it is a valid header value; otherwise an error line (without the text when
// `secret`) and the empty value.
std::string get_header_value_from_str(std::string_view text, bool secret = false);

// cpu, device id, machine id, device model, OS name, OS version.
struct DeviceInfo {
    std::optional<std::string> cpu, device_id, machine_id, device_model, os_name, os_version;
};
DeviceInfo device_info_from_context(const ClientContext& context);

// "eval" or "prod".
std::string request_traffic_type(const ClientContext& context);

// The URL without a user name or password ("https://u:p@host/x" -> "https://host/x",
// "git@host:org/r" -> "host:org/r").
std::string strip_url_credentials(std::string_view url);

// The client's common headers on top of its preset headers. Never fails: a value that is no valid
// header value is logged and sent empty, or its header is left out. The credential is added after
// the headers are logged. The trace header carries the current span's trace; `trace_header` false
// leaves it out (a task that opened its own span for a caller who had none).
HeaderMap build_common_headers(const HTTPClient& client, bool trace_header = true);

// The same set from a context alone, for calls prepared outside the client; here the first
// invalid required value fails the whole build.
struct HeaderBuildError {
    std::string message;  // "InvalidHeaderValue" or "InvalidHeaderName"
};
std::expected<HeaderMap, HeaderBuildError> build_common_headers_from_context(const ClientContext& context,
                                                                             const LlmApiPaths& paths);

}  // namespace corvo::http
