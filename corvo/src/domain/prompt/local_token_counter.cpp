/*
 * Estimates tokens locally for texts and images and cuts a text to a token budget. Counting goes
 * through the shared text estimate, while the cut walks the text itself and adds up a weight per
 * character in tenths of a token. No state is kept between calls.
 */
#include "domain/prompt/local_token_counter.hpp"

#include "domain/history_v2/token_estimation.hpp"

#include <algorithm>

namespace corvo::prompt {

namespace {

// The UTF-8 length of the character starting with this byte (a stray continuation byte counts 1).
std::size_t char_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if ((lead & 0xE0) == 0xC0) return 2;
    if ((lead & 0xF0) == 0xE0) return 3;
    if ((lead & 0xF8) == 0xF0) return 4;
    return 1;
}

}  // namespace

std::uint64_t LocalTokenCounter::count_text(std::string_view text) const {
    auto estimate = static_cast<std::int64_t>(history_v2::estimate_text_tokens(text));
    return static_cast<std::uint64_t>(std::max<std::int64_t>(estimate, 0));
}

std::uint64_t estimate_multimedia_tokens(std::span<const context::Multimedia> parts) {
    LocalTokenCounter counter;
    std::uint64_t total = 0;
    for (const auto& part : parts) {
        if (part.resource_type == "text") {
            total = saturating_add(total, counter.count_text(part.data));
        } else {
            // Negative sizes count as 0. Both factors stay below 2^31, so the 64-bit product
            // cannot overflow; 1500 x 1000 gives 2000.
            auto w = static_cast<std::uint64_t>(std::max(part.width, 0));
            auto h = static_cast<std::uint64_t>(std::max(part.height, 0));
            total = saturating_add(total, w * h / 750);
        }
    }
    return total;
}

std::string_view truncate_text_to_tokens(std::string_view text, std::int64_t budget) {
    if (budget < 0) return text.substr(0, 0);
    auto limit = static_cast<std::uint64_t>(budget);
    std::uint64_t sum = 0;
    std::size_t end = 0;
    while (end < text.size()) {
        auto c = static_cast<unsigned char>(text[end]);
        // Keeps a character broken off at the end of the text from reaching past it.
        std::size_t len = std::min(char_length(c), text.size() - end);
        std::uint64_t w = c >= 0x80 ? 10 : (c == '\t' || c == '\n' || c == '\r' || c == ' ') ? 2 : 3;
        // Tenths round up and 8 tokens come on top: budget 9 keeps "abc" of "abcd", since a fourth
        // letter makes 12 tenths and needs 10. Below 9 nothing fits.
        if ((sum + w + 9) / 10 + 8 > limit) break;
        sum += w;
        end += len;
    }
    return text.substr(0, end);
}

}  // namespace corvo::prompt
