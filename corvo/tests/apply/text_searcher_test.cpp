// The text searcher: its similarity measures, its methods and their work limits.
#include "domain/apply/text_searcher.hpp"

#include <gtest/gtest.h>

#include <string>

namespace corvo::apply {
namespace {

// The cases pin the weights of the blend: 0.5 for edit distance, 0.2 for the character cosine and
// 0.3 for shared words. Two empty texts score 0.8 because the edit and word parts count as full
// agreement while the cosine of nothing is 0. Three spaces against nothing keep just the 0.3,
// since neither side has a word.
TEST(TextSimilarity, ScoresCombineEditDistanceCharactersAndWords) {
    struct Case {
        std::string a, b;
        double expected;
    };
    const Case cases[] = {
        {"abc", "abc", 1.0},
        {"", "", 0.8},
        {"abc", "", 0.0},
        {"   ", "", 0.3},
        // one substitution of three characters: L = 2/3, cosine 2/3 (a, b shared), no shared word
        {"abc", "abd", 0.5 * (2.0 / 3.0) + 0.2 * (2.0 / 3.0)},
    };
    for (const auto& c : cases) {
        // Both argument orders are checked against the same value, so a measure that normalised by
        // the length of its first argument would fail on the unequal pairs.
        EXPECT_NEAR(text_similarity(c.a, c.b), c.expected, 1e-12) << c.a << " / " << c.b;
        EXPECT_NEAR(text_similarity(c.b, c.a), c.expected, 1e-12) << "symmetric: " << c.a << " / " << c.b;
    }
    // The word sets {a, b, c} and {c, b, x} share two words out of four distinct ones, 2/4 = 0.5;
    // the order of the words plays no part.
    EXPECT_DOUBLE_EQ(word_jaccard("a b c", "c b x"), 0.5);
    EXPECT_DOUBLE_EQ(char_frequency_cosine("aab", "aab"), 1.0);
    // characters, not bytes: "é" against "e" is one substitution
    EXPECT_NEAR(text_similarity("é", "e"), 0.0, 1e-12);
}

TEST(TextSearcher, TokensAndOuterWhitespaceKeepByteOffsets) {
    // Each white-space character is a token of its own, so the two spaces give tokens 1 and 2 and
    // the total is five. Offsets are half-open byte ranges: "é" takes two bytes in UTF-8 and
    // covers 4 to 6, which puts the line feed at 6.
    auto tokens = tokenize_text("ab  é\n");
    ASSERT_EQ(tokens.size(), 5u);
    EXPECT_EQ(tokens[0], (TextToken{"ab", 0, 2}));
    EXPECT_EQ(tokens[1], (TextToken{" ", 2, 3}));
    EXPECT_EQ(tokens[3], (TextToken{"é", 4, 6}));
    EXPECT_EQ(tokens[4], (TextToken{"\n", 6, 7}));
    // The no-break space counts as white space although it is two bytes long, so the split has to
    // go by characters. The blank between x and y is inside the text and belongs to neither part.
    auto [lead, trail] = split_outer_whitespace("\u00a0 x y\t\n");
    EXPECT_EQ(lead, "\u00a0 ");
    EXPECT_EQ(trail, "\t\n");
    // A text of nothing but white space comes back whole as both parts. Code that joins lead, body
    // and trail must treat this case apart, or it would write the white space twice.
    auto [l2, t2] = split_outer_whitespace(" \n ");
    EXPECT_EQ(l2, " \n ");
    EXPECT_EQ(t2, " \n ");
}

// Cuts the matched bytes out of the content. std::get throws when the outcome is not a
// SearchFound, so the tests assert the alternative before they call this.
std::string matched_text(std::string_view content, const SearchOutcome& outcome) {
    const auto& found = std::get<SearchFound>(outcome);
    return std::string(content.substr(found.matched.offset, found.matched.length));
}

TEST(TextSearcher, IndentationAndLineEndsAreIgnoredByTheFirstMethod) {
    const std::string content = "fn main() {\r\n        let x = 1;\r\n        let y = 2;\r\n}\r\n";
    // The search text is indented by two spaces with bare line feeds, the content by eight with
    // carriage returns. Search and replacement start with the same two spaces, so the outer white
    // space is unchanged and the trimmed comparison may be used.
    auto outcome = search_text(content, "  let x = 1;\n  let y = 2;", "  let x = 3;\n  let y = 2;");
    ASSERT_TRUE(std::holds_alternative<SearchFound>(outcome));
    const auto& found = std::get<SearchFound>(outcome);
    EXPECT_EQ(found.method, SearchMethod::ExactMatchIgnoringWhitespace);
    EXPECT_TRUE(found.attempts.empty());
    // the file's own excerpt, first to last non-white-space character, carriage return kept
    EXPECT_EQ(matched_text(content, outcome), "let x = 1;\r\n        let y = 2;");
    // The replacement loses its outer indentation because the matched range starts after the
    // file's own eight spaces; keeping it would indent the line twice. The inner line end and
    // indentation stay as the caller wrote them.
    EXPECT_EQ(found.replacement, "let x = 3;\n  let y = 2;");
}

TEST(TextSearcher, ChangedOuterWhitespaceGoesToTheUntrimmedSimilarityMethod) {
    const std::string content = "alpha\nbeta gamma\ndelta\n";
    // The replacement adds a line feed in front that the search text lacks. Trimming would throw
    // that edit away, so the match comes from a method that leaves the outer white space alone,
    // and the replacement is handed back unchanged.
    auto outcome = search_text(content, "beta gamma", "\nbeta gamma");
    ASSERT_TRUE(std::holds_alternative<SearchFound>(outcome));
    const auto& found = std::get<SearchFound>(outcome);
    EXPECT_EQ(found.method, SearchMethod::MostSimilarMatch);
    EXPECT_EQ(found.replacement, "\nbeta gamma");
    EXPECT_EQ(matched_text(content, outcome), "beta gamma");
}

TEST(TextSearcher, FailedMethodsAreListedInOrderAndOnlyTheTokenMethodIsFinal) {
    auto empty = search_text("some content", "", "");
    ASSERT_TRUE(std::holds_alternative<SearchNotFound>(empty));
    const auto& attempts = std::get<SearchNotFound>(empty).attempts;
    // The size is asserted, not just expected, because the loop below indexes four attempts.
    ASSERT_EQ(attempts.size(), 4u);
    const SearchMethod order[] = {SearchMethod::ExactMatchIgnoringWhitespace, SearchMethod::MostSimilarMatchTrimmed,
                                  SearchMethod::MostSimilarMatch, SearchMethod::MostSimilarMatchByToken};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(attempts[i].method, order[i]);
        EXPECT_EQ(attempts[i].reason, SearchFailedReason::SearchContentEmpty);
        EXPECT_EQ(attempts[i].is_final_attempt, i == 3);
    }
    // The replacement's single space differs from the empty search text's outer white space, so
    // two attempts are recorded here instead of four.
    auto changed = search_text("some content", "", " ");
    EXPECT_EQ(std::get<SearchNotFound>(changed).attempts.size(), 2u);

    // Eight characters cannot fit in a content of three, and each recorded method must give that
    // reason instead of a plain miss.
    auto longer = search_text("abc", "abcdefgh", "abcdefgh");
    for (const auto& a : std::get<SearchNotFound>(longer).attempts)
        EXPECT_EQ(a.reason, SearchFailedReason::SearchContentLongerThanCodeContent) << search_method_name(a.method);

    auto nothing = search_text("the quick brown fox", "zzz yyy", "zzz yyy");
    const auto& last = std::get<SearchNotFound>(nothing).attempts.back();
    EXPECT_EQ(last.method, SearchMethod::MostSimilarMatchByToken);
    EXPECT_EQ(last.reason, SearchFailedReason::NoMatchFound);
    EXPECT_TRUE(last.is_final_attempt);
}

TEST(TextSearcher, ASimilarButNotEqualExcerptIsFoundByTheSimilarityMethods) {
    const std::string content = "int total = compute(a, b);\nreturn total;\n";
    // one character differs: no exact window, similar enough for the trimmed similarity method
    auto outcome = search_text(content, "int total = compute(x, b);", "int total = compute(a, d);");
    ASSERT_TRUE(std::holds_alternative<SearchFound>(outcome));
    const auto& found = std::get<SearchFound>(outcome);
    EXPECT_EQ(found.method, SearchMethod::MostSimilarMatchTrimmed);
    // The failed exact attempt travels with the successful result, so a caller can see which
    // methods were tried before the one that matched.
    ASSERT_EQ(found.attempts.size(), 1u);
    EXPECT_EQ(found.attempts[0].reason, SearchFailedReason::NoMatchFound);
    EXPECT_EQ(matched_text(content, outcome), "int total = compute(a, b);");
}

TEST(TextSearcher, TheTokenMethodMatchesWholeTokens) {
    const std::string content = "let total = compute(one, two, three, four)\ny = 2\n";
    // The texts differ in one letter of the last word. The slice must still end on a token
    // boundary, after the closing bracket and before the line feed.
    auto found = find_most_similar_match_by_token(content, "let total = compute(one, two, three, fourr)");
    ASSERT_TRUE(std::holds_alternative<TextSlice>(found));
    auto slice = std::get<TextSlice>(found);
    EXPECT_EQ(content.substr(slice.offset, slice.length), "let total = compute(one, two, three, four)");
    // a one-token text: lo is 0 and the empty candidate is refused by the word prefilter
    auto one = find_most_similar_match_by_token("alpha beta", "alpha");
    ASSERT_TRUE(std::holds_alternative<TextSlice>(one));
    EXPECT_EQ(std::get<TextSlice>(one), (TextSlice{0, 5}));
}

// Work estimates saturate: a product that passes 2^64 is over every limit, not a small number.
TEST(TextSearcher, WorkEstimatesSaturateInsteadOfWrapping) {
    // 65536^3 x 65536 is exactly 2^64: wrapped, the estimate would be 0 and the scan would run.
    const std::string content(65536, 'a');
    // The search text is as long as the content, not longer, so the length check cannot be what
    // refuses it and the result has to come from the work limit.
    const std::string search(65536, 'b');
    auto result = find_most_similar_match(content, search);
    ASSERT_TRUE(std::holds_alternative<SearchFailedReason>(result));
    EXPECT_EQ(std::get<SearchFailedReason>(result), SearchFailedReason::ExceedMaxOpsLimit);
    // the token method's estimate on a long text of one-letter tokens
    std::string tokens;
    // Each round adds two tokens, a letter and a space: 40,000 tokens to search for in a content
    // of 80,000.
    for (int i = 0; i < 20000; ++i) tokens += "a ";
    auto by_token = find_most_similar_match_by_token(tokens + tokens, tokens);
    EXPECT_EQ(std::get<SearchFailedReason>(by_token), SearchFailedReason::ExceedMaxOpsLimit);
}

}  // namespace
}  // namespace corvo::apply
