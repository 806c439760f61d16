#pragma once
// The model client's tool-call records, and the chunk of a streamed chat completion that the
// OpenAI-style providers decode.

#include "corvo/base/json_codec.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::llm_client {

struct LLMClientToolCallExtraContentGoogle {
    std::optional<std::string> thought_signature;  // sent back with its call unchanged
    bool operator==(const LLMClientToolCallExtraContentGoogle&) const = default;
};
CORVO_JSON_RECORD(LLMClientToolCallExtraContentGoogle, (), (thought_signature))

struct LLMClientToolCallExtraContent {
    std::optional<LLMClientToolCallExtraContentGoogle> google;
    bool operator==(const LLMClientToolCallExtraContent&) const = default;
};
CORVO_JSON_RECORD(LLMClientToolCallExtraContent, (), (google))

struct LLMClientToolCallFunction {
    std::string name;
    std::string arguments;  // JSON text
    bool operator==(const LLMClientToolCallFunction&) const = default;
};
CORVO_JSON_RECORD(LLMClientToolCallFunction, (), (name, arguments))

struct LLMClientToolCall {
    std::optional<std::string> id;
    std::optional<std::string> type_;
    LLMClientToolCallFunction function;
    std::optional<std::int64_t> index;
    std::optional<LLMClientToolCallExtraContent> extra_content;
    bool operator==(const LLMClientToolCall&) const = default;
};
CORVO_JSON_RECORD(LLMClientToolCall, (), (id, type_, function, index, extra_content))
inline constexpr json::Rename llm_client_tool_call_renames[] = {{"type_", "type"}};
constexpr json::RecordOptions corvo_json_options(const LLMClientToolCall*) {
    return {.renames = llm_client_tool_call_renames};
}

struct NativeLLMUsage {
    std::uint32_t prompt_tokens = 0;
    std::uint32_t completion_tokens = 0;
    std::uint32_t total_tokens = 0;
    bool operator==(const NativeLLMUsage&) const = default;
};
CORVO_JSON_RECORD(NativeLLMUsage, (), (prompt_tokens, completion_tokens, total_tokens))
inline constexpr std::string_view native_llm_usage_defaulted[] = {"prompt_tokens", "completion_tokens",
                                                                  "total_tokens"};
constexpr json::RecordOptions corvo_json_options(const NativeLLMUsage*) {
    return {.defaulted = native_llm_usage_defaulted};
}

struct NativeLLMChoice {
    std::optional<std::uint32_t> index;
    std::optional<boost::json::value> delta;
    std::optional<boost::json::value> logprobs;
    std::optional<std::string> finish_reason;
    bool operator==(const NativeLLMChoice&) const = default;
};
CORVO_JSON_RECORD(NativeLLMChoice, (), (index, delta, logprobs, finish_reason))

// One chunk of a streamed chat completion; also read from an array of its eight values in order.
struct NativeLLMMessage {
    std::string id;
    std::string object;
    std::int64_t created = 0;
    std::string model;
    std::optional<std::string> system_fingerprint;
    std::vector<NativeLLMChoice> choices;
    std::optional<NativeLLMUsage> usage;
    std::optional<std::string> finish_reason;
    bool operator==(const NativeLLMMessage&) const = default;
};
CORVO_JSON_RECORD(NativeLLMMessage, (),
                  (id, object, created, model, system_fingerprint, choices, usage, finish_reason))

}  // namespace corvo::llm_client
