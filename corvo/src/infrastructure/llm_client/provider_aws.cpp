// The "aws" entry of the provider table: signed headers, the model list URL and the model list.

#include "infrastructure/llm_client/bedrock_endpoints.hpp"
#include "infrastructure/llm_client/providers.hpp"
#include "infrastructure/llm_client/sigv4.hpp"

#include "corvo/base/env.hpp"
#include "corvo/base/log.hpp"

namespace corvo::llm_client {

BedrockEndpoints BedrockEndpoints::from_settings() {
    BedrockEndpoints e;
    auto runtime = base::read_env(base::env::bedrock_runtime_endpoint).value;
    auto control = base::read_env(base::env::bedrock_control_endpoint).value;
    if (runtime && !runtime->empty()) e.runtime = std::move(*runtime);
    if (control && !control->empty()) e.control = std::move(*control);
    return e;
}

std::string BedrockEndpoints::for_region(std::string_view endpoint, std::string_view region) {
    std::string out(endpoint);
    for (auto at = out.find("{region}"); at != std::string::npos; at = out.find("{region}", at + region.size()))
        out.replace(at, 8, region);
    while (out.ends_with('/')) out.pop_back();
    return out;
}

namespace aws {

namespace {

struct AWSModelLifecycle {
    std::optional<std::string> status;
};
CORVO_JSON_RECORD(AWSModelLifecycle, (), (status))

struct AWSModelSummary {
    std::optional<std::vector<std::string>> customizations_supported;
    std::optional<std::vector<std::string>> inference_types_supported;
    std::optional<std::vector<std::string>> input_modalities;
    std::optional<std::string> model_arn;
    std::optional<std::string> model_id;
    std::optional<AWSModelLifecycle> model_lifecycle;
    std::optional<std::string> model_name;
    std::optional<std::vector<std::string>> output_modalities;
    std::optional<std::string> provider_name;
    std::optional<bool> response_streaming_supported;
};
CORVO_JSON_RECORD(AWSModelSummary, (),
                  (customizations_supported, inference_types_supported, input_modalities, model_arn, model_id,
                   model_lifecycle, model_name, output_modalities, provider_name, response_streaming_supported))
constexpr json::RecordOptions corvo_json_options(const AWSModelSummary*) { return {.naming = json::Naming::camel_case}; }

struct AWSModelListResponse {
    std::vector<AWSModelSummary> model_summaries;
};
CORVO_JSON_RECORD(AWSModelListResponse, (), (model_summaries))
constexpr json::RecordOptions corvo_json_options(const AWSModelListResponse*) {
    return {.naming = json::Naming::camel_case};
}

}  // namespace

http::HeaderMap request_headers(HeaderContext context) {
    if (context.auth_type == 0 || !context.secret_key || !context.region) return bearer_headers(std::move(context));
    AwsCredentials credentials{context.api_key, *context.secret_key, context.session_token};
    std::string payload;
    if (context.body) payload = write_request_body(*context.body);
    http::HeaderMap headers;
    if (auto host = url_host(context.url)) headers.insert("host", std::move(*host));
    if (context.method == "POST") headers.insert("content-type", "application/json");
    auto signature = sign_v4({context.method, context.url, &headers, payload}, credentials, *context.region, "bedrock",
                             std::chrono::system_clock::now());
    if (!signature) return bearer_headers(std::move(context));
    for (const auto& [name, value] : *signature) headers.insert(name, value);
    return headers;
}

std::string models_url(std::string_view, std::string_view models_path, const std::optional<std::string>& region) {
    return BedrockEndpoints::for_region(BedrockEndpoints::from_settings().control, region.value_or("")) +
           std::string(models_path);
}

std::vector<std::string> list_models(std::string_view body) {
    auto read = json::from_text<AWSModelListResponse>(body);
    if (!read) {
        CORVO_LOG_ERROR("Error parsing JSON: {}", read.error().message);
        return {};
    }
    std::vector<std::string> out;
    out.reserve(read->model_summaries.size());
    for (auto& s : read->model_summaries) out.push_back(s.model_id.value_or(""));
    return out;
}

}  // namespace aws

}  // namespace corvo::llm_client
