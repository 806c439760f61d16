#pragma once
// Fuzzy location of a quoted text in a file: a fixed sequence of matching methods from strict to
// loose, each bounded by a work estimate. The matched excerpt is always a byte range of the
// content handed in; the searcher never rewrites the file text.

#include "domain/records/chat/agent_context.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace corvo::apply {

enum class SearchMethod : std::uint8_t {
    ExactMatch,
    ExactMatchIgnoringWhitespace,
    MostSimilarMatchTrimmed,
    MostSimilarMatch,
    MostSimilarMatchByToken,
};
std::string_view search_method_name(SearchMethod m);

enum class SearchFailedReason : std::uint8_t {
    NoMatchFound,
    SearchContentLongerThanCodeContent,
    SearchContentEmpty,
    ExceedMaxOpsLimit,
};
std::string_view search_failed_reason_name(SearchFailedReason r);

struct SearchAttempt {
    bool is_final_attempt = false;
    SearchFailedReason reason = SearchFailedReason::NoMatchFound;
    SearchMethod method = SearchMethod::ExactMatch;
    bool operator==(const SearchAttempt&) const = default;
};

// A byte range of the content.
struct TextSlice {
    std::size_t offset = 0;
    std::size_t length = 0;
    bool operator==(const TextSlice&) const = default;
};

struct SearchFound {
    std::string replacement;
    TextSlice matched;
    SearchMethod method = SearchMethod::ExactMatch;
    std::vector<SearchAttempt> attempts;
};
struct SearchNotFound {
    std::vector<SearchAttempt> attempts;  // never empty; the last one is final
};
using SearchOutcome = std::variant<SearchFound, SearchNotFound>;

struct TextToken {
    std::string text;
    std::size_t start = 0;
    std::size_t end = 0;
    bool operator==(const TextToken&) const = default;
};

// Every work estimate and running budget stops at this many operations.
inline constexpr std::uint64_t search_max_ops = 100'000'000;
// A candidate scores at least this to be chosen.
inline constexpr double search_min_similarity = 0.85;

// 0.5 x normalised Levenshtein + 0.2 x character-frequency cosine + 0.3 x word Jaccard.
double text_similarity(std::string_view a, std::string_view b);
double char_frequency_cosine(std::string_view a, std::string_view b);
double word_jaccard(std::string_view a, std::string_view b);

std::vector<TextToken> tokenize_text(std::string_view text);
// The leading and the trailing white-space runs; a white-space-only text gives itself twice.
std::pair<std::string_view, std::string_view> split_outer_whitespace(std::string_view text);
// Unicode White_Space trimmed from both ends.
std::string_view trim_unicode(std::string_view text);

std::variant<TextSlice, SearchFailedReason> find_most_similar_match(std::string_view content, std::string_view search);
std::variant<TextSlice, SearchFailedReason> find_most_similar_match_by_token(std::string_view content,
                                                                              std::string_view search);

// Pure: no log, no telemetry.
SearchOutcome search_text(std::string_view content, std::string_view search, std::string_view replace);

// The search with its log lines and one search event per attempt; the matched excerpt (a copy of
// the slice) and the replacement, or nothing.
std::optional<std::pair<std::string, std::string>> search_text_with_fallbacks(const chat::AgentContext& context,
                                                                              std::string_view content,
                                                                              std::string_view search,
                                                                              std::string replace);

// The event of a verbatim hit found by a caller.
void report_exact_match(const chat::AgentContext& context);

}  // namespace corvo::apply
