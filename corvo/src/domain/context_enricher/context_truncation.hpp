#pragma once
// Bounding the request context of a turn before it is rendered into a prompt. Every length is a
// count of characters (Unicode scalar values), never of bytes. The operations work in place on
// records the caller owns and never fail.

#include "domain/context_enricher/enricher_context.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvo::context_enricher {

inline constexpr std::uint64_t default_category_char_limit = 500000;
inline constexpr std::uint64_t default_item_char_limit = 50000;
// The hard cut of the current editor's content.
inline constexpr std::uint64_t current_file_char_limit = 50000;

struct CategoryBudget {
    // A category drops its later items once its running count is above this.
    std::uint64_t category_limit = default_category_char_limit;
    // A measured text above this is emptied (its item keeps its place).
    std::uint64_t item_limit = default_item_char_limit;
    // The running count of the category being processed.
    std::uint64_t used_chars = 0;
};

// The budget of one enrichment from the model's extra configuration: the category and snippet
// character counts, 500000 and 50000 when the model gives none.
CategoryBudget category_budget(std::optional<std::uint64_t> category_max_chars,
                               std::optional<std::uint64_t> snippet_max_chars);

// Walks selected snippets, terminal selections, mentioned code, browser selections, log messages,
// search references and documents in that order, each within the budget (warning
// "[Category Truncator] char size for <category> exceeded the limit" when items are dropped);
// then removes lint errors from the end until their JSON has at most `json_limit` characters, and
// drops updated-file entries whose path and snippet together exceed the item limit.
void truncate_context_categories(Context& context, CategoryBudget& budget, std::uint64_t json_limit);

// A copy of the text when it has at most `limit` characters, else the empty text.
std::string text_within_limit(std::string_view text, std::uint64_t limit);

// Keeps only the line under the cursor, at its own line number (the lines before it become empty
// ones), then applies the character cut. A cursor before line 1 or past the last line changes
// nothing.
void truncate_v3(CodeCurrentEditor& editor);

// Cuts the content to its first 50000 characters when it is longer.
void apply_char_level_fallback_truncation(CodeCurrentEditor& editor);

}  // namespace corvo::context_enricher
