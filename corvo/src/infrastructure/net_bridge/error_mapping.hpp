#pragma once
// The failures of host network sends and HTTP statuses as the one error of back-end calls,
// `http::HTTPRequestError`, with the system's codes: 980 proxy or tunnel, 974 disconnected,
// 975 network changed, 981 environment check, 700 security-gateway page, -1 otherwise.

#include "infrastructure/http/http_error.hpp"
#include "infrastructure/net_bridge/bridge.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::net_bridge {

http::HTTPRequestError map_zukanet_error(BridgeError error, std::int32_t default_code);
// ProxyConnect 980 when the environment names an HTTPS proxy, else Default with the code.
http::HTTPRequestError classify_by_env_proxy(std::int32_t default_code, std::string message);
// 981, 700 or -1 for a failure body.
std::int32_t classify_env_proxy_error(std::uint16_t status, std::string_view body);
bool is_gateway_block_page(std::uint16_t status, std::string_view body);
// RequestCanRetry when the status is one of `retry_codes`, else Request (981 or 700 where the
// body says so, else `code`).
http::HTTPRequestError classify_http_status_error(std::int32_t code, std::uint16_t status, std::string message,
                                                  const std::vector<std::uint16_t>& retry_codes);
// The error's display text (our errors carry no chain of causes).
std::string error_chain_to_string(const http::HTTPRequestError& error);

}  // namespace corvo::net_bridge
