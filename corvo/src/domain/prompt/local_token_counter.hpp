#pragma once
// The local token counter ("claude35_multi_content"): the shared text estimate for counting, and a
// cut of a text to the longest prefix whose estimate stays within a budget. The cut keeps its own
// weights (form feed weighs 3), so it can only cut shorter than the estimate would allow.

#include "domain/prompt/prompt_node.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace corvo::prompt {

inline constexpr std::string_view local_counter_key = "claude35_multi_content";

// Text parts by their data, any other part by width x height / 750; 64-bit, saturating.
std::uint64_t estimate_multimedia_tokens(std::span<const context::Multimedia> parts);

// The longest prefix whose estimate is within the budget; never splits a character. A negative
// budget keeps nothing.
std::string_view truncate_text_to_tokens(std::string_view text, std::int64_t budget);

class LocalTokenCounter final : public TokenCounter {
public:
    std::string cache_key() const override { return std::string(local_counter_key); }
    std::uint64_t count_text(std::string_view text) const override;
    std::uint64_t count_parts(std::span<const context::Multimedia> parts) const override {
        return estimate_multimedia_tokens(parts);
    }
    std::string_view truncate_text_to_tokens(std::string_view text, std::int64_t budget) const override {
        return prompt::truncate_text_to_tokens(text, budget);
    }
};

}  // namespace corvo::prompt
