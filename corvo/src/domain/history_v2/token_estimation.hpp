#pragma once
// The one local estimate of model tokens: no tokenizer runs anywhere, every budget is counted with
// these integer weights. Sums are 64-bit and saturate.

#include "domain/records/context/render_context_records.hpp"
#include "domain/records/history_v2/raw_chat_message.hpp"
#include "domain/records/model/model_config_types.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::history_v2 {

// Per code point 10 above U+007F, 2 for tab, line feed, form feed, carriage return and space, 3 for
// any other; the sum divided by 10 rounded up, plus 8 (so the empty text costs 8).
std::int32_t estimate_text_tokens(std::string_view text);

// A "text" part costs the estimate of its data, any other part width x height / 750.
std::int64_t estimate_multimedia_tokens(const std::vector<context::Multimedia>* parts);

// Text parts by their text, image parts by the size their URL ends with ("_png_1024x768"), and the
// JSON of the tool calls when the list is present. Role, name, ids and extra info cost nothing.
std::int64_t estimate_multi_content_tokens(const LLMRawChatMessage& message);
std::int64_t estimate_messages_tokens(const std::vector<LLMRawChatMessage>& messages);

// Compact JSON of the tool calls; "null" for none.
std::string tool_calls_to_json(const std::optional<std::vector<LLMRawToolcallItem>>& tool_calls);

std::int64_t saturating_add(std::int64_t a, std::int64_t b);

struct HistoryTokenLimits {
    std::int32_t kept_history_token_limit = 8000;
    std::int32_t kept_history_message_count_limit = 4;
    std::int32_t current_turn_min_token_quota = 15000;
    std::int32_t multimodal_summary_look_back_count = 3;
    std::int32_t multimodal_per_message_token_limit = 500;
    std::int32_t summary_message_token_limit = 5000;
    friend bool operator==(const HistoryTokenLimits&, const HistoryTokenLimits&) = default;
};

// Each limit from its key of the model's extra configuration, else its default.
HistoryTokenLimits history_token_limits(const std::optional<model::ModelExtraConfig>& extra);

}  // namespace corvo::history_v2
