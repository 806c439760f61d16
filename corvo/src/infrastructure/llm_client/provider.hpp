#pragma once
// The provider table of the model client: per provider name, the paths appended to the base URL
// and six operations (chat URL, models URL, request headers, parse event, build body, list
// models). Built once on first use and read-only afterwards; a name the table lacks gets the
// "custom" entry. The "aws" entry serves only model listing: chats with provider "aws" take the
// Bedrock road and have no chat path, parse event or body builder here.

#include "infrastructure/http/header_map.hpp"
#include "infrastructure/llm_client/records.hpp"

#include <boost/json/object.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::llm_client {

// What the sender hands to a provider's request-headers operation.
struct HeaderContext {
    std::optional<LLMClientRequestRaw> body;  // absent for model lists
    std::string url;
    std::string method;
    std::string api_key;  // plain
    std::optional<std::string> secret_key;  // plain
    std::optional<std::string> region;
    std::optional<std::string> session_token;
    std::uint64_t auth_type = 0;
};

using Chunks = std::vector<LLMClientResponse>;

struct ProviderEntry {
    std::string_view name;
    std::string_view models_path;
    std::optional<std::string_view> chat_path;
    std::string (*chat_url)(std::string_view base_url, std::string_view chat_path, std::string_view model,
                            const std::optional<std::string>& region) = nullptr;
    std::string (*models_url)(std::string_view base_url, std::string_view models_path,
                              const std::optional<std::string>& region) = nullptr;
    http::HeaderMap (*request_headers)(HeaderContext context) = nullptr;
    Chunks (*parse_event)(std::string_view event_name, std::string_view data) = nullptr;
    LLMClientRequestRaw (*build_body)(const LLMClientRequest& request, bool multimodal,
                                      bool use_max_completion_tokens) = nullptr;
    std::vector<std::string> (*list_models)(std::string_view body) = nullptr;
};

// Exact, case-sensitive lookup; an unknown name gets the "custom" entry.
const ProviderEntry& get_provider(std::string_view name);

// The base URL without its trailing "/" characters followed by the path.
std::string default_chat_url(std::string_view base_url, std::string_view chat_path, std::string_view model,
                             const std::optional<std::string>& region);
std::string default_models_url(std::string_view base_url, std::string_view models_path,
                               const std::optional<std::string>& region);
// "Authorization: Bearer <key>".
http::HeaderMap bearer_headers(HeaderContext context);

// The model key: provider, "//", model.
std::string model_key(std::string_view provider, std::string_view model);
// True when the extra configuration holds "pass_back_reasoning" with the JSON value true.
bool pass_back_reasoning(const std::optional<boost::json::object>& extra_config);

// A blank chunk with the event name and model set.
LLMClientResponse chunk(std::string_view event_name = {}, std::string_view model = {});

// Headers whose values are credentials: never logged in the clear.
bool is_credential_header(std::string_view name);
// {"name": "value", ...} with every credential header's value masked.
std::string masked_headers_text(const http::HeaderMap& headers);
// The name of the first header that cannot be sent (a name that is no token, a value with a line
// break or another control character), if any.
std::optional<std::string> unsendable_header(const http::HeaderMap& headers);

}  // namespace corvo::llm_client
