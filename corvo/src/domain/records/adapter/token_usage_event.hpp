#pragma once
// The token usage of a model reply ("token_usage" and "compact_token_usage"), also kept in a chat
// turn's context, which writes every member, absent ones as null.

#include "corvo/base/json_codec.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace corvo::adapter {

struct TokenUsageEvent {
    std::string name;
    std::uint32_t prompt_tokens = 0;
    std::uint32_t completion_tokens = 0;
    std::uint32_t total_tokens = 0;
    std::optional<std::uint32_t> reasoning_tokens;
    std::optional<std::uint32_t> cache_creation_input_tokens;
    std::optional<std::uint32_t> cache_read_input_tokens;
    std::optional<std::uint32_t> prompt_tokens_total;
    std::optional<std::uint32_t> completion_tokens_total;
    bool operator==(const TokenUsageEvent&) const = default;
};
CORVO_JSON_RECORD(TokenUsageEvent, (),
                  (name, prompt_tokens, completion_tokens, total_tokens, reasoning_tokens, cache_creation_input_tokens,
                   cache_read_input_tokens, prompt_tokens_total, completion_tokens_total))
constexpr json::RecordOptions corvo_json_options(const TokenUsageEvent*) { return {.null_for_absent = true}; }

}  // namespace corvo::adapter

CORVO_JSON_RECORD_EXTERN(corvo::adapter::TokenUsageEvent);
