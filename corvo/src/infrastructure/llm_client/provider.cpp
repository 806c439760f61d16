#include "infrastructure/llm_client/provider.hpp"

#include "corvo/base/json_codec.hpp"
#include "corvo/base/log.hpp"

#include <boost/json/parse.hpp>

#include <array>

namespace corvo::llm_client {

namespace bj = boost::json;

namespace {

std::string trimmed(std::string_view base_url) {
    while (base_url.ends_with('/')) base_url.remove_suffix(1);
    return std::string(base_url);
}

std::string joined_url(std::string_view base_url, std::string_view path, const std::optional<std::string>&) {
    return trimmed(base_url) + std::string(path);
}

// Bedrock's endpoints are the region's; the base URL is not used.
std::string bedrock_models_url(std::string_view base_url, std::string_view path,
                               const std::optional<std::string>& region) {
    if (!region) return joined_url(base_url, path, region);
    return "https://bedrock." + *region + ".amazonaws.com" + std::string(path);
}

std::string bedrock_chat_url(std::string_view base_url, std::string_view path,
                             const std::optional<std::string>& region) {
    if (!region) return joined_url(base_url, path, region);
    return "https://bedrock-runtime." + *region + ".amazonaws.com" + std::string(path);
}

std::expected<void, std::string> check_value(std::string_view what, std::string_view value) {
    if (!http::is_valid_header_value(value)) return std::unexpected(std::string(what) + " is not a valid header value");
    return {};
}

std::expected<http::HeaderMap, std::string> anthropic_headers(const ProviderRequest& request) {
    if (auto ok = check_value("the API key", request.api_key); !ok) return std::unexpected(ok.error());
    http::HeaderMap headers;
    headers.insert("x-api-key", request.api_key);
    headers.insert("anthropic-version", "2023-06-01");
    return headers;
}

std::expected<http::HeaderMap, std::string> bedrock_headers(const ProviderRequest&) {
    return std::unexpected(std::string("request signing for provider \"aws\" (service \"bedrock\") is not supported"));
}

// The members `list` of the object, each one's text member `id`; nothing when the shape differs.
std::optional<std::vector<std::string>> ids_of(const bj::value& doc, std::string_view list, std::string_view id,
                                               std::string_view strip_prefix = {}) {
    const auto* object = doc.if_object();
    if (!object) return std::nullopt;
    const auto* entries = object->if_contains(list);
    if (!entries || !entries->is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& entry : entries->get_array()) {
        const auto* fields = entry.if_object();
        if (!fields) return std::nullopt;
        const auto* value = fields->if_contains(id);
        if (!value || !value->is_string()) return std::nullopt;
        std::string_view text = value->get_string();
        if (!strip_prefix.empty() && text.starts_with(strip_prefix)) text.remove_prefix(strip_prefix.size());
        out.emplace_back(text);
    }
    return out;
}

std::optional<bj::value> parsed(std::string_view body, std::string& error) {
    boost::system::error_code ec;
    bj::value doc = bj::parse(body, ec);
    if (ec) {
        error = ec.message();
        return std::nullopt;
    }
    return doc;
}

std::vector<std::string> openai_models(std::string_view body) {
    std::string error;
    auto doc = parsed(body, error);
    if (doc) {
        const auto* object = doc->if_object();
        if (object && object->contains("object"))
            if (auto ids = ids_of(*doc, "data", "id")) return *ids;
        error = "expected an object with \"object\" and a \"data\" list of models";
    }
    CORVO_LOG_ERROR("Error parsing JSON: {}", error);
    return {};
}

std::vector<std::string> listed_models(std::string_view body, std::string_view list, std::string_view id,
                                       std::string_view strip_prefix = {}) {
    std::string error;
    auto doc = parsed(body, error);
    if (!doc) return {};
    return ids_of(*doc, list, id, strip_prefix).value_or(std::vector<std::string>{});
}

std::vector<std::string> anthropic_models(std::string_view body) { return listed_models(body, "data", "id"); }
std::vector<std::string> openrouter_models(std::string_view body) { return listed_models(body, "data", "id"); }
std::vector<std::string> bedrock_models(std::string_view body) {
    return listed_models(body, "modelSummaries", "modelId");
}
// Gemini lists {"models": [{"name": "models/<id>"}]}; its OpenAI-compatible listing gives "data".
std::vector<std::string> gemini_models(std::string_view body) {
    std::string error;
    auto doc = parsed(body, error);
    if (!doc) return {};
    if (auto ids = ids_of(*doc, "models", "name", "models/")) return *ids;
    return ids_of(*doc, "data", "id", "models/").value_or(std::vector<std::string>{});
}

const std::array<ProviderEntry, 8>& registry() {
    static const std::array<ProviderEntry, 8> table = {{
        {"deepseek", "/models", "/chat/completions", joined_url, joined_url, bearer_headers, openai_models},
        {"anthropic", "/v1/models", "/v1/messages", joined_url, joined_url, anthropic_headers, anthropic_models},
        {"openrouter", "/models", "/chat/completions", joined_url, joined_url, bearer_headers, openrouter_models},
        {"gemini", "/models", "/chat/completions", joined_url, joined_url, bearer_headers, gemini_models},
        {"openai", "/models", "/chat/completions", joined_url, joined_url, bearer_headers, openai_models},
        {"aws", "/foundation-models", "/openai/v1/chat/completions", bedrock_chat_url, bedrock_models_url,
         bedrock_headers, bedrock_models},
        {"custom", "/models", "/chat/completions", joined_url, joined_url, bearer_headers, openai_models},
        {"xai", "/models", "/chat/completions", joined_url, joined_url, bearer_headers, openai_models},
    }};
    return table;
}

}  // namespace

std::expected<http::HeaderMap, std::string> bearer_headers(const ProviderRequest& request) {
    if (auto ok = check_value("the API key", request.api_key); !ok) return std::unexpected(ok.error());
    http::HeaderMap headers;
    headers.insert("Authorization", "Bearer " + request.api_key);
    return headers;
}

const ProviderEntry& provider_entry(std::string_view name) {
    const auto& table = registry();
    for (const auto& entry : table)
        if (entry.name == name) return entry;
    for (const auto& entry : table)
        if (entry.name == "custom") return entry;
    return table.front();
}

std::vector<std::string_view> provider_names() {
    std::vector<std::string_view> out;
    for (const auto& entry : registry()) out.push_back(entry.name);
    return out;
}

bool is_credential_header(std::string_view name) {
    static constexpr std::string_view credentials[] = {"Authorization", "x-api-key", "x-amz-security-token",
                                                       "x-amz-content-sha256", "x-amz-date"};
    for (auto c : credentials)
        if (http::header_name_equal(name, c)) return true;
    return false;
}

std::string masked_headers_text(const http::HeaderMap& headers) {
    http::HeaderMap shown;
    for (const auto& [name, value] : headers)
        shown.insert(name, is_credential_header(name) ? std::string(json::secret_mask) : value);
    return shown.debug_text();
}

}  // namespace corvo::llm_client
