/*
 * Turns failures of bridge sends and of HTTP statuses into one error type with a fixed set of
 * codes. A bridge failure is sorted by its kind first, and only a back-end failure goes on to its
 * numeric code; what has no mapping of its own ends in the check for a proxy in the environment. A
 * status failure is held against the retry list first and then against marker words in its text.
 * Nothing is kept between calls.
 */
#include "infrastructure/net_bridge/error_mapping.hpp"

#include "infrastructure/http/proxy_settings.hpp"

#include <algorithm>

namespace corvo::net_bridge {
namespace {

using Kind = http::HTTPRequestError::Kind;

http::HTTPRequestError error_of(Kind kind, std::int32_t code, std::string message, std::int32_t status = 0) {
    return http::HTTPRequestError{kind, code, status, std::move(message)};
}

// Either marker counts only together with status 400: a 500 whose body contains "env_proxy" gives
// false.
bool says_check_env(std::uint16_t status, std::string_view body) {
    return status == 400 && (body.find("check env failed") != std::string_view::npos ||
                             body.find("env_proxy") != std::string_view::npos);
}

}  // namespace

http::HTTPRequestError classify_by_env_proxy(std::int32_t default_code, std::string message) {
    // The caller's default code is dropped here: with a proxy in the environment, -1 becomes 980.
    if (http::proxy_from_env()) return error_of(Kind::proxy_connect, 980, std::move(message));
    return error_of(Kind::default_error, default_code, std::move(message));
}

http::HTTPRequestError map_zukanet_error(BridgeError error, std::int32_t default_code) {
    switch (error.kind) {
    case BridgeError::Kind::client_init: return classify_by_env_proxy(default_code, "network init error");
    case BridgeError::Kind::transport: return classify_by_env_proxy(default_code, std::move(error.text));
    case BridgeError::Kind::response_decode: return error_of(Kind::default_error, default_code, std::move(error.text));
    // Only this kind leaves the switch without returning, so the numeric code below is read for
    // back-end failures alone.
    case BridgeError::Kind::backend: break;
    }
    switch (error.code) {
    case -130:
    case -111: return error_of(Kind::proxy_connect, 980, std::move(error.message));
    case -106: return error_of(Kind::network_disconnected_error, 974, std::move(error.message));
    case -21: return error_of(Kind::network_changed_error, 975, std::move(error.message));
    default: return classify_by_env_proxy(default_code, std::move(error.message));
    }
}

bool is_gateway_block_page(std::uint16_t status, std::string_view body) {
    if (status != 403) return false;
    // The search is case-sensitive, hence both spellings of html; one hit is enough.
    for (std::string_view word : {"Forbidden", "McAfee", "html", "HTML"})
        if (body.find(word) != std::string_view::npos) return true;
    return false;
}

std::int32_t classify_env_proxy_error(std::uint16_t status, std::string_view body) {
    if (says_check_env(status, body)) return 981;
    if (is_gateway_block_page(status, body)) return 700;
    return -1;
}

http::HTTPRequestError classify_http_status_error(std::int32_t code, std::uint16_t status, std::string message,
                                                  const std::vector<std::uint16_t>& retry_codes) {
    // The retry list wins over the text: a listed 403 stays retryable with the caller's code even
    // when its body is a gateway page.
    if (std::find(retry_codes.begin(), retry_codes.end(), status) != retry_codes.end())
        return error_of(Kind::request_can_retry, code, std::move(message), status);
    if (says_check_env(status, message)) return error_of(Kind::request, 981, std::move(message), status);
    // A status outside 100 to 999 is checked as 200, which can't be a block page; the error still
    // reports the status as given.
    const std::uint16_t page_status = status >= 100 && status <= 999 ? status : 200;
    if (is_gateway_block_page(page_status, message)) return error_of(Kind::request, 700, std::move(message), status);
    return error_of(Kind::request, code, std::move(message), status);
}

std::string error_chain_to_string(const http::HTTPRequestError& error) { return http::display_text(error); }

}  // namespace corvo::net_bridge
