#pragma once
// The model client's provider registry: per provider name, the paths of its model listing and chat
// endpoints and the operations that build their URLs and headers and read the model list. Built
// once on first use and read-only afterwards; a name not in the table gets the "custom" entry.

#include "infrastructure/http/header_map.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::llm_client {

// What a header builder is given of one request.
struct ProviderRequest {
    std::string method;
    std::string url;
    std::string api_key;
    std::optional<std::string> secret_key;
    std::optional<std::string> region;
    std::optional<std::string> session_token;
    std::optional<std::int64_t> number;  // passed through untouched
};

struct ProviderEntry {
    std::string_view name;
    std::string_view models_path;
    std::string_view chat_path;
    // base URL, path, region -> URL
    std::string (*chat_url)(std::string_view base_url, std::string_view path, const std::optional<std::string>& region);
    std::string (*models_url)(std::string_view base_url, std::string_view path,
                              const std::optional<std::string>& region);
    // The request's headers, or why they cannot be built (a credential that is no header value,
    // a signing scheme not available).
    std::expected<http::HeaderMap, std::string> (*headers)(const ProviderRequest& request);
    // The model identifiers of a listing, in the provider's order; a text that does not parse
    // gives an empty list.
    std::vector<std::string> (*model_list)(std::string_view body);
};

// The entry of the provider, or the "custom" one for a name the table lacks.
const ProviderEntry& provider_entry(std::string_view name);

// The names of the table's rows, in table order.
std::vector<std::string_view> provider_names();

// The OpenAI-style header builder: "Authorization: Bearer <key>".
std::expected<http::HeaderMap, std::string> bearer_headers(const ProviderRequest& request);

// True for the headers that carry credentials; their values are never logged.
bool is_credential_header(std::string_view name);

// The headers as {"name": "value", ...} with every credential header's value masked.
std::string masked_headers_text(const http::HeaderMap& headers);

}  // namespace corvo::llm_client
