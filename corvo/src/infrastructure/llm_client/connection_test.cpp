#include "infrastructure/llm_client/connection_test.hpp"

#include "infrastructure/http/plain_client.hpp"

#include "corvo/base/json_codec.hpp"
#include "corvo/base/json_text.hpp"
#include "corvo/base/log.hpp"

#include <fmt/format.h>

#include <array>

namespace corvo::llm_client {

namespace asio = boost::asio;
namespace bj = boost::json;

namespace {

using H = ProviderEntry::Headers;
using L = ProviderEntry::ModelList;

constexpr std::array<ProviderEntry, 8> registry = {{
    {"deepseek", "/models", "/chat/completions", H::openai, L::openai},
    {"anthropic", "/v1/models", "/v1/messages", H::anthropic, L::anthropic},
    {"openrouter", "/models", "/chat/completions", H::openai, L::openrouter},
    {"gemini", "/models", "/chat/completions", H::openai, L::gemini},
    {"openai", "/models", "/chat/completions", H::openai, L::openai},
    {"aws", "/foundation-models", "/openai/v1/chat/completions", H::aws_signed, L::aws},
    {"custom", "/models", "/chat/completions", H::openai, L::openai},
    {"xai", "/models", "/chat/completions", H::openai, L::openai},
}};

constexpr std::string_view credential_headers[] = {"Authorization", "x-api-key", "x-amz-security-token",
                                                    "x-amz-date", "x-amz-content-sha256"};
constexpr std::string_view header_mask = "******";

std::string without_trailing_slashes(std::string_view url) {
    while (url.ends_with('/')) url.remove_suffix(1);
    return std::string(url);
}

std::string masked_headers(const http::HeaderMap& headers) {
    http::HeaderMap shown;
    for (const auto& [name, value] : headers) {
        bool secret = false;
        for (auto c : credential_headers) secret = secret || http::header_name_equal(name, c);
        shown.insert(name, secret ? std::string(header_mask) : value);
    }
    return shown.debug_text();
}

// The "id" (or `key`) text of every object of the array `list`.
std::vector<std::string> ids_of(const bj::value* list, std::string_view key = "id") {
    std::vector<std::string> out;
    if (!list || !list->is_array()) return out;
    for (const auto& item : list->get_array()) {
        if (!item.is_object()) continue;
        const auto* id = item.get_object().if_contains(key);
        if (id && id->is_string()) out.emplace_back(id->get_string());
    }
    return out;
}

struct Exchange {
    int status = 0;
    std::string body;
};

// Sends the request and reads the whole body: a failure before the head is the transport's; one
// while reading the body is a body failure.
struct SendFailure {
    bool reading_body = false;
    int status = 0;  // when reading the body failed
    std::string text;
};

asio::awaitable<std::expected<Exchange, SendFailure>> send(const ConnectionRecord& record, http::CurlRequest request) {
    auto client = record.client ? record.client : http::plain_http_client().proxied;
    auto exchange = client->start(std::move(request));
    auto head = co_await exchange->head();
    if (!head) co_return std::unexpected(SendFailure{false, 0, head.error().text});
    Exchange out;
    out.status = head->status;
    for (;;) {
        auto chunk = co_await exchange->read();
        if (!chunk) co_return std::unexpected(SendFailure{true, head->status, chunk.error().text});
        if (chunk->empty()) break;
        out.body += *chunk;
    }
    co_return out;
}

LlmClientError failure(LlmClientError::Kind kind, std::string text = {}) { return {kind, std::move(text), 0}; }

struct NimbraError {
    std::string code;
    std::optional<std::string> message;
    std::optional<bj::value> param;
    std::optional<bj::value> type_;
};
CORVO_JSON_RECORD(NimbraError, (), (code, message, param, type_))

struct NimbraContextCreateResponse {
    NimbraError error;
};
CORVO_JSON_RECORD(NimbraContextCreateResponse, (), (error))

struct NimbraContextCreateRequest {
    std::string model;
    std::string mode = "common_prefix";
    std::vector<bj::value> messages;
};
CORVO_JSON_RECORD(NimbraContextCreateRequest, (), (model, mode, messages))

std::string nimbra_debug(const NimbraError& e) {
    auto optional_value = [](const std::optional<bj::value>& v) {
        return v ? "Some(" + json::to_text(*v) + ")" : std::string("None");
    };
    return "NimbraError { code: " + json::debug_quoted(e.code) + ", message: " +
           (e.message ? "Some(" + json::debug_quoted(*e.message) + ")" : std::string("None")) +
           ", param: " + optional_value(e.param) + ", type_: " + optional_value(e.type_) + " }";
}

asio::awaitable<std::expected<std::string, LlmClientError>> nimbra_test(const ConnectionRecord& record,
                                                                       std::string model_name) {
    using K = LlmClientError::Kind;
    http::CurlRequest request;
    request.method = "POST";
    request.url = without_trailing_slashes(record.base_url) + "/context/create";
    auto headers = provider_headers(provider_entry("openai"), record.api_key);
    if (!headers) co_return std::unexpected(failure(K::request_failed));
    request.headers = std::move(*headers);
    request.headers.insert("Content-Type", "application/json");
    request.body = json::to_json_text(NimbraContextCreateRequest{std::move(model_name), "common_prefix", {}});
    auto sent = co_await send(record, std::move(request));
    if (!sent) {
        CORVO_LOG_ERROR("[LLM Client][Connect][Nimbra] Network Error sending request: {}", sent.error().text);
        co_return std::unexpected(failure(K::request_failed));
    }
    auto decoded = json::from_text<NimbraContextCreateResponse>(sent->body);
    if (!decoded) co_return std::unexpected(failure(K::message, decoded.error().message));
    CORVO_LOG_INFO("[LLM Client][Connect][Nimbra] Response: {}", nimbra_debug(decoded->error));
    if (decoded->error.code == "InvalidParameter") co_return std::string("Nimbra Connection Test Passed");
    co_return std::unexpected(failure(K::message, decoded->error.message.value_or(decoded->error.code)));
}

}  // namespace

std::string LlmClientError::display() const {
    switch (kind) {
        case Kind::request_failed: return "Failed to request service, please check the network and try again.";
        case Kind::message: return text;
        case Kind::custom_model_failure: return "Custom model returns failure " + text;
        case Kind::model_not_supported: return "provider not support this model, check your model name";
        case Kind::coded: return text;
    }
    return text;
}

std::int32_t LlmClientError::status_code() const {
    switch (kind) {
        case Kind::request_failed: return 997;
        case Kind::message: return 985;
        case Kind::custom_model_failure: return 992;
        case Kind::model_not_supported: return 984;
        case Kind::coded: return code;
    }
    return code;
}

const ProviderEntry& provider_entry(std::string_view name) {
    for (const auto& entry : registry)
        if (entry.name == name) return entry;
    return registry[6];
}

std::string models_url(const ProviderEntry& entry, std::string_view base_url, const std::optional<std::string>& region) {
    if (entry.headers == H::aws_signed)
        return "https://bedrock." + region.value_or("us-east-1") + ".amazonaws.com" + std::string(entry.models_path);
    return without_trailing_slashes(base_url) + std::string(entry.models_path);
}

std::expected<http::HeaderMap, std::string> provider_headers(const ProviderEntry& entry, std::string_view api_key) {
    if (!http::is_valid_header_value(api_key)) return std::unexpected(std::string("the API key is no valid header value"));
    http::HeaderMap headers;
    switch (entry.headers) {
        case H::openai: headers.insert("Authorization", "Bearer " + std::string(api_key)); break;
        case H::anthropic:
            headers.insert("x-api-key", std::string(api_key));
            headers.insert("anthropic-version", "2023-06-01");
            break;
        case H::aws_signed: return std::unexpected(std::string("request signing for \"aws\" is not available"));
    }
    return headers;
}

std::vector<std::string> parse_model_list(const ProviderEntry& entry, std::string_view body) {
    auto parsed = json::parse_strict(body, 128);
    if (!parsed || !parsed->value.is_object()) {
        if (entry.model_list == L::openai)
            CORVO_LOG_ERROR("Error parsing JSON: {}", parsed ? std::string("expected an object") : parsed.error().message);
        return {};
    }
    const auto& o = parsed->value.get_object();
    switch (entry.model_list) {
        case L::openai:
            if (!o.contains("object")) {
                CORVO_LOG_ERROR("Error parsing JSON: missing field `object`");
                return {};
            }
            return ids_of(o.if_contains("data"));
        case L::anthropic:
        case L::openrouter: return ids_of(o.if_contains("data"));
        case L::gemini: {
            auto names = ids_of(o.if_contains("models"), "name");
            for (auto& n : names)
                if (n.starts_with("models/")) n.erase(0, 7);
            return names;
        }
        case L::aws: return ids_of(o.if_contains("modelSummaries"), "modelId");
    }
    return {};
}

asio::awaitable<std::expected<std::string, LlmClientError>> test_connection(const ConnectionRecord& record,
                                                                           std::string provider,
                                                                           std::string model_name,
                                                                           MetricsReporter& metrics) {
    using K = LlmClientError::Kind;
    if (provider == "nimbra" || provider == "tallix") {
        auto passed = co_await nimbra_test(record, std::move(model_name));
        co_return passed;
    }
    const ProviderEntry& entry = provider_entry(provider);
    const std::string url = models_url(entry, record.base_url, record.region);
    auto headers = provider_headers(entry, record.api_key);
    telemetry::LLMClientMetricsParams metric;
    metric.http_url = url;
    metric.http_method = "get";
    auto fail = [&](K kind, std::int32_t code, std::string error_msg, std::string text = {}) {
        metric.error_msg = std::move(error_msg);
        metric.err_code = code;
        metric.status = telemetry::DrelmEventStatus::Failed;
        metrics.report_request(metric);
        return failure(kind, std::move(text));
    };
    if (!headers) {
        CORVO_LOG_ERROR("[LLM Client][Connect] Network Error sending request: {}", headers.error());
        co_return std::unexpected(fail(K::request_failed, 997, headers.error()));
    }
    CORVO_LOG_DEBUG("[LLM Client][Connect][Request] url: {}, headers: {}", url, masked_headers(*headers));

    http::CurlRequest request;
    request.method = "GET";
    request.url = url;
    request.headers = std::move(*headers);
    auto sent = co_await send(record, std::move(request));
    if (!sent && !sent.error().reading_body) {
        CORVO_LOG_ERROR("[LLM Client][Connect] Network Error sending request: {}", sent.error().text);
        co_return std::unexpected(fail(K::request_failed, 997, sent.error().text));
    }
    const int status = sent ? sent->status : sent.error().status;
    metric.http_status = fmt::format("{:03}", status);
    if (status < 200 || status > 299) {
        std::string text = sent ? sent->body : std::string("unknown error");
        CORVO_LOG_ERROR("[LLM Client] Error sending connect request: url: {}, status: {}, text: {}", url, status, text);
        co_return std::unexpected(fail(K::message, 985, text, text));
    }
    if (!sent) {
        auto error = fail(K::request_failed, 997, sent.error().text);
        CORVO_LOG_ERROR("[LLM Client] Error parsing connect response: {}", sent.error().text);
        co_return std::unexpected(std::move(error));
    }
    CORVO_LOG_INFO("[LLM Client][Connect][Response] text: {}", sent->body);
    auto ids = parse_model_list(entry, sent->body);
    const std::string untagged = model_name.substr(0, model_name.find(':'));
    for (const auto& id : ids)
        if (id == model_name || id == untagged) {
            metrics.report_request(metric);
            co_return std::move(sent->body);
        }
    co_return std::unexpected(fail(K::model_not_supported, 984, sent->body));
}

}  // namespace corvo::llm_client
