/*
 * Looks up how each model provider is spoken to and supplies small helpers for building and
 * logging requests. get_provider returns a row of one table, which holds the paths and the
 * functions for URLs, headers, bodies, events and model lists; default_chat_url,
 * default_models_url and bearer_headers are the common choices in those rows. The other functions
 * check or mask headers, make model keys and start reply chunks.
 */
#include "infrastructure/llm_client/provider.hpp"

#include "infrastructure/llm_client/providers.hpp"

#include "corvo/base/json_codec.hpp"

#include <array>

namespace corvo::llm_client {

namespace {

struct ProviderTable {
    std::array<ProviderEntry, 8> entries;
    const ProviderEntry* custom = nullptr;
};

const ProviderTable& table() {
    // Built on the first call and kept until the program ends, so the references get_provider
    // hands out stay valid.
    static const ProviderTable built = [] {
        // The aws row has no chat path and null functions for the chat URL, event parsing and
        // body, so a caller must not call these for aws.
        ProviderTable t{{{
            {"deepseek", "/models", "/chat/completions", default_chat_url, default_models_url, bearer_headers,
             deepseek::parse_event, deepseek::build_body, openai::list_models},
            {"anthropic", "/v1/models", "/v1/messages", default_chat_url, default_models_url,
             anthropic::request_headers, anthropic::parse_event, anthropic::build_body, anthropic::list_models},
            {"openrouter", "/models", "/chat/completions", default_chat_url, default_models_url,
             openrouter::request_headers, openrouter::parse_event, openrouter::build_body, openrouter::list_models},
            {"gemini", "/models", "/chat/completions", default_chat_url, default_models_url, bearer_headers,
             openai::parse_event, gemini::build_body, gemini::list_models},
            {"openai", "/models", "/chat/completions", default_chat_url, default_models_url, bearer_headers,
             openai::parse_event, openai::build_body_openai, openai::list_models},
            {"aws", "/foundation-models", std::nullopt, nullptr, aws::models_url, aws::request_headers, nullptr,
             nullptr, aws::list_models},
            {"custom", "/models", "/chat/completions", default_chat_url, default_models_url, bearer_headers,
             openai::parse_event, openai::build_body, openai::list_models},
            {"xai", "/models", "/chat/completions", default_chat_url, default_models_url, bearer_headers,
             openai::parse_event, openai::build_body, openai::list_models},
        }}};
        t.custom = &t.entries[6];
        return t;
    }();
    return built;
}

// masked_headers_text hides values only for these names; a new header that carries a credential
// must be added here.
constexpr std::string_view credential_headers[] = {"authorization", "x-api-key", "x-amz-security-token",
                                                    "x-amz-date", "x-amz-content-sha256", "proxy-authorization",
                                                    "cookie"};

}  // namespace

const ProviderEntry& get_provider(std::string_view name) {
    const auto& t = table();
    for (const auto& entry : t.entries)
        if (entry.name == name) return entry;
    // An unlisted name gets the custom row, index 6 counted from 0, so that row must keep its
    // place. The comparison is exact, so "AWS" also ends here.
    return t.entries[6];
}

// All trailing slashes go first, so "host/v1//" with "/chat/completions" gives
// "host/v1/chat/completions"; the last two arguments do not affect the URL.
std::string default_chat_url(std::string_view base_url, std::string_view chat_path, std::string_view,
                             const std::optional<std::string>&) {
    while (base_url.ends_with('/')) base_url.remove_suffix(1);
    return std::string(base_url) + std::string(chat_path);
}

std::string default_models_url(std::string_view base_url, std::string_view models_path,
                               const std::optional<std::string>&) {
    while (base_url.ends_with('/')) base_url.remove_suffix(1);
    return std::string(base_url) + std::string(models_path);
}

http::HeaderMap bearer_headers(HeaderContext context) {
    http::HeaderMap headers;
    headers.insert("Authorization", "Bearer " + context.api_key);
    return headers;
}

std::string model_key(std::string_view provider, std::string_view model) {
    std::string key(provider);
    key += "//";
    key += model;
    return key;
}

bool pass_back_reasoning(const std::optional<boost::json::object>& extra_config) {
    if (!extra_config) return false;
    const auto* v = extra_config->if_contains("pass_back_reasoning");
    // Only a JSON true counts: a missing key, the text "true" or the number 1 gives false.
    return v && v->is_bool() && v->get_bool();
}

LLMClientResponse chunk(std::string_view event_name, std::string_view model) {
    LLMClientResponse c;
    c.event_name = event_name;
    c.model = model;
    return c;
}

bool is_credential_header(std::string_view name) {
    for (auto c : credential_headers)
        if (http::header_name_equal(name, c)) return true;
    return false;
}

std::string masked_headers_text(const http::HeaderMap& headers) {
    // Values are replaced in a copy, so the caller's headers keep theirs.
    http::HeaderMap shown;
    for (const auto& [name, value] : headers)
        shown.insert(name, is_credential_header(name) ? std::string(json::secret_mask) : value);
    return shown.debug_text();
}

// Gives the name of the first header whose name or value is invalid, and nothing when all pass;
// the value itself is not returned.
std::optional<std::string> unsendable_header(const http::HeaderMap& headers) {
    for (const auto& [name, value] : headers)
        if (!http::is_valid_header_name(name) || !http::is_valid_header_value(value)) return name;
    return std::nullopt;
}

}  // namespace corvo::llm_client
