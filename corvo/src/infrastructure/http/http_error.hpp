#pragma once
// The failure of an HTTP request to a back-end service, and the error body such a service answers with.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace corvo::http {

struct HTTPRequestError {
    enum class Kind {
        request,
        request_can_retry,
        default_error,
        proxy_connect,
        dns_error,
        internal_network_error,
        system_error,
        network_changed_error,
        network_disconnected_error,
    } kind = Kind::default_error;
    std::int32_t code = 0;
    std::int32_t status_code = 0;  // request and request_can_retry only
    std::string message;
};

// "http request error: status_code 500, busy" and the like: the text of failure items and logs.
std::string display_text(const HTTPRequestError& e);
// `Request { code: 7, status_code: 500, message: "busy" }` and the like.
std::string debug_text(const HTTPRequestError& e);

// 981 for status 400 whose body says "check env failed", else -1.
std::int32_t is_check_env_failed_error(int status, std::string_view body);

struct HTTPErrorResponse {
    std::int32_t code = 0;
    std::string message;
};
// Reads `{"code": .., "message": ..}` or `[code, message]`.
std::expected<HTTPErrorResponse, std::string> parse_http_error_response(std::string_view body);

}  // namespace corvo::http
