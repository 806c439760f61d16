#pragma once
// AWS Signature Version 4 for request headers: the canonical request (path segments encoded once
// more, query sorted, headers lower-cased, trimmed and sorted), the string to sign and the derived
// signing key. The payload is hashed into the signature only; no header carries its hash.

#include "infrastructure/http/header_map.hpp"

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace corvo::llm_client {

struct AwsCredentials {
    std::string access_key_id;
    std::string secret_access_key;
    std::optional<std::string> session_token;
};

struct SigningRequest {
    std::string_view method;
    std::string_view url;        // the full URL as sent
    const http::HeaderMap* headers = nullptr;  // the headers to sign beside the signer's own
    std::string_view payload;
};

// The headers the signature adds: "authorization", "x-amz-date" and, with a session token,
// "x-amz-security-token". Fails for a URL that does not parse.
std::expected<http::HeaderMap, std::string> sign_v4(const SigningRequest& request, const AwsCredentials& credentials,
                                                     std::string_view region, std::string_view service,
                                                     std::chrono::system_clock::time_point now);

// The host of the URL with its port when it has one; nothing when it does not parse.
std::optional<std::string> url_host(std::string_view url);

// Lower-case hexadecimal SHA-256.
std::string sha256_hex(std::string_view bytes);

}  // namespace corvo::llm_client
