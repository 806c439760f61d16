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

struct HTTPErrorResponse {
    std::int32_t code = 0;
    std::string message;
};
// Reads `{"code": .., "message": ..}` or `[code, message]`.
std::expected<HTTPErrorResponse, std::string> parse_http_error_response(std::string_view body);

}  // namespace corvo::http
