/*
 * Turns text, multimedia parts and whole chat messages into token counts with integer weights, and
 * fills the history limits from a model's configuration. The byte scan in estimate_text_tokens
 * serves the other estimates: multimedia text parts call it directly, and message lists reach it
 * through estimate_multi_content_tokens, which also feeds it the tool calls' JSON. A text's count
 * is capped at the 32-bit maximum, while sums over parts and messages are 64-bit and go through
 * saturating_add, so a huge part pins the total instead of wrapping it. No state is kept between
 * calls.
 */
#include "domain/history_v2/token_estimation.hpp"

#include "domain/records/model/rendered_conversation.hpp"

#include "corvo/base/json_codec.hpp"

#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace corvo::history_v2 {

namespace {

constexpr std::int64_t max64 = std::numeric_limits<std::int64_t>::max();

// The division drops the remainder: 1024 x 768 is 786432, which gives 1048. A product that does
// not fit in 64 bits counts as max64, which the callers' saturating sums can take.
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
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::uint64_t sum = 0;
    std::size_t i = 0;
#if defined(__SSE2__)
    // Sixteen bytes at a time: a byte's weight is picked with masks and the weights are summed with
    // a sum of absolute differences against zero.
    const __m128i zero = _mm_setzero_si128();
    const __m128i one = _mm_set1_epi8(1), three = _mm_set1_epi8(3), ten = _mm_set1_epi8(10);
    const __m128i lead_floor = _mm_set1_epi8(static_cast<char>(0xC0));
    __m128i acc = zero;
    // Must give each byte the same weight as the scalar loop below, which finishes the last 0 to
    // 15 bytes. A code point split between two blocks, or between a block and the tail, is still
    // counted once, because only its lead byte weighs anything.
    for (; i + 16 <= n; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        // The comparison is signed, so bytes from 0x80 up are negative and fall below zero.
        const __m128i high = _mm_cmplt_epi8(v, zero);                                // 0x80 and above
        const __m128i lead = _mm_andnot_si128(_mm_cmplt_epi8(v, lead_floor), high);  // 0xC0 and above
        __m128i space = _mm_cmpeq_epi8(v, _mm_set1_epi8(' '));
        space = _mm_or_si128(space, _mm_cmpeq_epi8(v, _mm_set1_epi8('\t')));
        space = _mm_or_si128(space, _mm_cmpeq_epi8(v, _mm_set1_epi8('\n')));
        space = _mm_or_si128(space, _mm_cmpeq_epi8(v, _mm_set1_epi8('\f')));
        space = _mm_or_si128(space, _mm_cmpeq_epi8(v, _mm_set1_epi8('\r')));
        // A matching byte is 0xFF in the mask; reduced to 1 it turns the weight 3 into 2.
        const __m128i ascii = _mm_sub_epi8(three, _mm_and_si128(space, one));
        const __m128i weight = _mm_or_si128(_mm_andnot_si128(high, ascii), _mm_and_si128(lead, ten));
        // Each half of the register gets the sum of its eight weights in a 64-bit lane, so the
        // byte-sized weights cannot overflow however long the text is.
        acc = _mm_add_epi64(acc, _mm_sad_epu8(weight, zero));
    }
    sum = static_cast<std::uint64_t>(_mm_cvtsi128_si64(acc)) +
          static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(acc, acc)));
#endif
    for (; i < n; ++i) {
        const unsigned char c = p[i];
        if (c >= 0x80) {
            // One weight per code point: continuation bytes add nothing.
            if ((c & 0xC0) != 0x80) sum += 10;
        } else if (c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ') {
            sum += 2;
        } else {
            sum += 3;
        }
    }
    // "hello world" sums to 10 x 3 + 2 = 32, rounds up to 4 and costs 12.
    const std::uint64_t tokens = (sum + 9) / 10 + 8;
    return tokens > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())
               ? std::numeric_limits<std::int32_t>::max()
               : static_cast<std::int32_t>(tokens);
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    std::int64_t out;
    // Only two operands of the same sign can overflow, so the sign of b alone tells which end to
    // stop at.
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

// Each text part pays the fixed 8 of its own estimate, also when it holds no text. An image whose
// URL yields no size adds nothing.
std::int64_t estimate_multi_content_tokens(const LLMRawChatMessage& message) {
    std::int64_t total = 0;
    for (const auto& part : message.content) {
        if (part.type == LLMRawContentType::text) {
            total = saturating_add(total, estimate_text_tokens(part.text ? std::string_view(**part.text) : ""));
        } else if (part.image_url) {
            if (auto size = model::parse_image_size_suffix(part.image_url->url))
                total = saturating_add(total, image_tokens(size->width, size->height));
        }
    }
    // The check keeps a message without tool calls from paying for the word "null". A list that is
    // present but empty still costs its "[]", which is 9 tokens.
    if (message.tool_calls) total = saturating_add(total, estimate_text_tokens(tool_calls_to_json(message.tool_calls)));
    return total;
}

std::int64_t estimate_messages_tokens(const std::vector<LLMRawChatMessage>& messages) {
    std::int64_t total = 0;
    for (const auto& m : messages) total = saturating_add(total, estimate_multi_content_tokens(m));
    return total;
}

// The limits are independent: a configuration that sets one key leaves the other defaults in
// place, and a value that is present is taken as it stands.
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
