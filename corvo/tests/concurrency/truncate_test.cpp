/*
 * Checks that both helpers count whole characters of UTF-8 text, so a cut never splits one, and
 * that the ellipsis variant marks a text just when it dropped something.
 */
#include "infrastructure/util/truncate.hpp"

#include <gtest/gtest.h>

#include <string>

using corvo::util::truncate_chars;
using corvo::util::truncate_chars_with_ellipsis;

namespace {

std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

}  // namespace

TEST(Truncate, CutsByCharactersNotBytes) {
    struct Case {
        std::string text;
        std::size_t n;
        std::string out;
    } cases[] = {
        {"", 10, ""},
        {"abc", 10, "abc"},
        {"abcdefghij", 10, "abcdefghij"},
        {"abcdefghijk", 10, "abcdefghij"},
        {repeat("中", 30), 24, repeat("中", 24)},
        {"a\U0001F600b", 2, "a\U0001F600"},
        {"\u00e9\u00e9\u00e9", 1, "\u00e9"},
    };
    for (const auto& c : cases) EXPECT_EQ(truncate_chars(c.text, c.n), c.out) << c.text;
    // Each "中" takes three bytes, so 24 kept characters make 72 bytes; a cut by bytes would leave
    // 24.
    EXPECT_EQ(truncate_chars(repeat("中", 30), 24).size(), 72u);
}

TEST(Truncate, EllipsisAfterFiftyCharacters) {
    EXPECT_EQ(truncate_chars_with_ellipsis(repeat("x", 50)), repeat("x", 50));
    // The ellipsis comes on top of the limit: 51 characters become 50 kept ones plus the mark.
    EXPECT_EQ(truncate_chars_with_ellipsis(repeat("x", 51)), repeat("x", 50) + "\u2026");
    EXPECT_EQ(truncate_chars_with_ellipsis(repeat("日", 60)), repeat("日", 50) + "\u2026");
    EXPECT_EQ(truncate_chars_with_ellipsis("short"), "short");
}
