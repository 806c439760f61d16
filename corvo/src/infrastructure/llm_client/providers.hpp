#pragma once
// The operations of each provider of the table, one namespace per provider.

#include "infrastructure/llm_client/provider.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace corvo::llm_client {

namespace openai {
// The body of entry "openai" (the token limit always as max_completion_tokens) and of "custom" and
// "xai" (as the request asks).
LLMClientRequestRaw build_body(const LLMClientRequest& request, bool multimodal, bool use_max_completion_tokens);
LLMClientRequestRaw build_body_openai(const LLMClientRequest& request, bool multimodal, bool use_max_completion_tokens);
Chunks parse_event(std::string_view event_name, std::string_view data);
std::vector<std::string> list_models(std::string_view body);
// Shared by the OpenAI-style builders.
OpenAIClientMessageContent content_of(const LLMClientMessageContent& content);
std::optional<std::vector<LLMClientToolCallItemRaw>> tool_call_items(
    const std::optional<std::vector<LLMClientToolcallItem>>& calls);
std::optional<std::string> non_empty(const std::optional<std::string>& text);
// The texts of the text blocks joined by "\n" (a text content as it is).
std::string plain_text(const LLMClientMessageContent& content);
}  // namespace openai

namespace anthropic {
LLMClientRequestRaw build_body(const LLMClientRequest& request, bool multimodal, bool use_max_completion_tokens);
http::HeaderMap request_headers(HeaderContext context);
Chunks parse_event(std::string_view event_name, std::string_view data);
std::vector<std::string> list_models(std::string_view body);
}  // namespace anthropic

namespace openrouter {
LLMClientRequestRaw build_body(const LLMClientRequest& request, bool multimodal, bool use_max_completion_tokens);
http::HeaderMap request_headers(HeaderContext context);
Chunks parse_event(std::string_view event_name, std::string_view data);
std::vector<std::string> list_models(std::string_view body);
}  // namespace openrouter

namespace deepseek {
LLMClientRequestRaw build_body(const LLMClientRequest& request, bool multimodal, bool use_max_completion_tokens);
Chunks parse_event(std::string_view event_name, std::string_view data);
}  // namespace deepseek

namespace gemini {
LLMClientRequestRaw build_body(const LLMClientRequest& request, bool multimodal, bool use_max_completion_tokens);
std::vector<std::string> list_models(std::string_view body);
}  // namespace gemini

namespace aws {
// Signed by AWS Signature V4 (service "bedrock") when the authentication type is not 0 and a
// secret key and a region are present; otherwise the bearer header. Never fails.
http::HeaderMap request_headers(HeaderContext context);
// The regional Bedrock control endpoint (a setting) followed by the path; the base URL is ignored.
std::string models_url(std::string_view base_url, std::string_view models_path, const std::optional<std::string>& region);
std::vector<std::string> list_models(std::string_view body);
}  // namespace aws

}  // namespace corvo::llm_client
