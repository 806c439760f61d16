#include "domain/history_v2/token_estimation.hpp"

#include "domain/model/rendered_conversation.hpp"

#include "corvo/base/json_codec.hpp"

#include <limits>

namespace corvo::history_v2 {

namespace {

constexpr std::int64_t max64 = std::numeric_limits<std::int64_t>::max();

std::int64_t image_tokens(std::int64_t width, std::int64_t height) {
    std::int64_t area;
    if (__builtin_mul_overflow(width, height, &area)) return max64;
    return area / 750;
}

void read_limit(const std::optional<std::int32_t>& value, std::int32_t& out) {
    if (value) out = *value;
}

}  // namespace

std::int32_t estimate_text_tokens(std::string_view text) {
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            // One weight per code point: continuation bytes add nothing.
            if ((c & 0xC0) != 0x80) sum += 10;
        } else if (c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ') {
            sum += 2;
        } else {
            sum += 3;
        }
    }
    const std::uint64_t tokens = (sum + 9) / 10 + 8;
    return tokens > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())
               ? std::numeric_limits<std::int32_t>::max()
               : static_cast<std::int32_t>(tokens);
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    std::int64_t out;
    if (__builtin_add_overflow(a, b, &out)) return b > 0 ? max64 : std::numeric_limits<std::int64_t>::min();
    return out;
}

std::int64_t estimate_multimedia_tokens(const std::vector<context::Multimedia>* parts) {
    if (!parts) return 0;
    std::int64_t total = 0;
    for (const auto& part : *parts) {
        const std::int64_t cost =
            part.resource_type == "text" ? estimate_text_tokens(part.data) : image_tokens(part.width, part.height);
        total = saturating_add(total, cost);
    }
    return total;
}

std::string tool_calls_to_json(const std::optional<std::vector<LLMRawToolcallItem>>& tool_calls) {
    if (!tool_calls) return "null";
    return json::to_json_text(*tool_calls);
}

std::int64_t estimate_multi_content_tokens(const LLMRawChatMessage& message) {
    std::int64_t total = 0;
    for (const auto& part : message.content) {
        if (part.type == LLMRawContentType::text) {
            total = saturating_add(total, estimate_text_tokens(part.text ? std::string_view(*part.text) : ""));
        } else if (part.image_url) {
            if (auto size = model::parse_image_size_suffix(part.image_url->url))
                total = saturating_add(total, image_tokens(size->width, size->height));
        }
    }
    if (message.tool_calls) total = saturating_add(total, estimate_text_tokens(tool_calls_to_json(message.tool_calls)));
    return total;
}

std::int64_t estimate_messages_tokens(const std::vector<LLMRawChatMessage>& messages) {
    std::int64_t total = 0;
    for (const auto& m : messages) total = saturating_add(total, estimate_multi_content_tokens(m));
    return total;
}

HistoryTokenLimits history_token_limits(const std::optional<model::ModelExtraConfig>& extra) {
    HistoryTokenLimits out;
    if (!extra) return out;
    read_limit(extra->v2_kept_history_token_limit, out.kept_history_token_limit);
    read_limit(extra->v2_kept_history_message_count_limit, out.kept_history_message_count_limit);
    read_limit(extra->v2_current_turn_min_token_quota, out.current_turn_min_token_quota);
    read_limit(extra->v2_multimodal_summary_look_back_count, out.multimodal_summary_look_back_count);
    read_limit(extra->v2_multimodal_per_message_token_limit, out.multimodal_per_message_token_limit);
    read_limit(extra->v2_summary_message_token_limit, out.summary_message_token_limit);
    return out;
}

}  // namespace corvo::history_v2
