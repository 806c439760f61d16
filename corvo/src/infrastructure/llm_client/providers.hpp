#pragma once
// The operations of each provider of the table, one namespace per provider.

#include "infrastructure/llm_client/provider.hpp"

#include <expected>
#include <optional>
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

// One streamed message of an OpenAI-style provider, as its own record reads it.
struct StreamedMessage {
    std::string model;
    std::optional<Delta> delta;                 // of the first choice
    std::optional<std::string> finish_reason;   // the message's own, else the first choice's
    std::optional<NativeLLMUsage> usage;
    std::optional<std::string> error;           // the message's error member: its message
};

// How one OpenAI-style provider's streamed messages differ from the others'.
struct StreamDialect {
    // Reads one message; the decoder's text when it does not read.
    std::expected<StreamedMessage, std::string> (*read)(std::string_view data) = nullptr;
    // What a message that does not read (and is not "[DONE]") becomes; nothing: the decoder's
    // text is logged and a blank chunk follows.
    Chunks (*unreadable)(std::string_view data, const std::string& error) = nullptr;
    std::optional<std::string> Delta::*reasoning = &Delta::reasoning_content;
    bool skip_empty_reasoning = false;
    bool gemini_signatures = false;   // a tool call's thought signature as a chunk of its own
    bool reasoning_details = false;   // the delta's reasoning details as a chunk of their own
    bool done_after_usage = false;    // the usage chunk ends the reply
    bool done_on_finish = false;      // a finish reason ends the reply
};

// The reader of the common message record (NativeLLMMessage); a message that is an error body
// ({"error": {"message": ...}} or {"error": "..."}) reads as its error.
std::expected<StreamedMessage, std::string> read_streamed_message(std::string_view data);
// The message of an OpenAI-style error body: its error's `message`, the error itself when it is a
// text, else the error's JSON; nothing when the data has no error member.
std::optional<std::string> error_member_message(std::string_view data);

// The chunks of one server-sent event: an "error" event, another that is not "message", "[DONE]",
// then the message's text, reasoning, tool calls, usage and end as the dialect reads them.
Chunks parse_streamed(std::string_view event_name, std::string_view data, const StreamDialect& dialect);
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
