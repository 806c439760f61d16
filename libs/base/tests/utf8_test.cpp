/*
 * Checks the UTF-8 helpers against hand-written byte strings, well formed and broken. The first
 * test covers step, which reads one character or one fault at an offset, under both policies:
 * Bad::subpart takes the start of a cut-off sequence as one fault, Bad::byte takes it byte by
 * byte. The later tests cover the helpers for whole texts, where the same broken bytes should give
 * matching prefixes, counts, cuts and replacements, then encoding and the copy that also tells
 * whether the text is ASCII.
 */
#include "corvo/base/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace utf8 = corvo::base::utf8;
using utf8::Bad;

namespace {

// The (code point, length) pairs of a whole text, read step by step.
std::vector<std::pair<char32_t, std::size_t>> steps(std::string_view text, Bad bad) {
    std::vector<std::pair<char32_t, std::size_t>> out;
    // The loop moves on by the length step reports, so it ends only because that length is above
    // zero at every offset inside the text.
    for (std::size_t i = 0; i < text.size();) {
        auto s = utf8::step(text, i, bad);
        out.emplace_back(s.code_point, s.length);
        i += s.length;
    }
    return out;
}

}  // namespace

TEST(Utf8Step, ReadsEveryKindOfInputUnderEachPolicy) {
    using P = std::vector<std::pair<char32_t, std::size_t>>;
    constexpr char32_t R = utf8::replacement;
    struct Case {
        const char* name;
        std::string text;
        P subpart;
        P byte;  // empty: as `subpart`
    };
    // A fault spans the bytes that could still have begun a character. F0 9F 98 could, so at the
    // end of a text it is one fault of length 3 under `subpart` and three of length 1 under
    // `byte`. E0 80 could not, since E0 needs A0 to BF next, so E0 80 AF is three faults under
    // both policies.
    const Case cases[] = {
        {"ascii", "a\x7f", {{'a', 1}, {0x7F, 1}}, {}},
        {"two three four", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", {{0xE9, 2}, {0x20AC, 3}, {0x1F600, 4}}, {}},
        {"bounds", "\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF",
         {{0x80, 2}, {0x7FF, 2}, {0x800, 3}, {0xFFFF, 3}, {0x10000, 4}, {0x10FFFF, 4}}, {}},
        {"overlong two", "\xC0\xAF", {{R, 1}, {R, 1}}, {}},
        {"overlong three", "\xE0\x80\xAF", {{R, 1}, {R, 1}, {R, 1}}, {}},
        {"overlong four", "\xF0\x8F\xBF\xBF", {{R, 1}, {R, 1}, {R, 1}, {R, 1}}, {}},
        {"surrogate", "\xED\xA0\x80x", {{R, 1}, {R, 1}, {R, 1}, {'x', 1}}, {}},
        {"above U+10FFFF", "\xF4\x90\x80\x80", {{R, 1}, {R, 1}, {R, 1}, {R, 1}}, {}},
        {"no such lead", "\xF5\x80\xFF", {{R, 1}, {R, 1}, {R, 1}}, {}},
        {"truncated at the end", "a\xF0\x9F\x98", {{'a', 1}, {R, 3}}, {{'a', 1}, {R, 1}, {R, 1}, {R, 1}}},
        {"truncated before ascii", "\xE2\x82z", {{R, 2}, {'z', 1}}, {{R, 1}, {R, 1}, {'z', 1}}},
        {"truncated below the surrogates", "\xED\x9F", {{R, 2}}, {{R, 1}, {R, 1}}},
        {"stray continuation", "\x80\xBFok", {{R, 1}, {R, 1}, {'o', 1}, {'k', 1}}, {}},
        {"lead after lead", "\xC3\xC3\xA9", {{R, 1}, {0xE9, 2}}, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(steps(c.text, Bad::subpart), c.subpart) << c.name;
        // No case has an empty text, so an empty `byte` list can only mean that both policies
        // agree.
        EXPECT_EQ(steps(c.text, Bad::byte), c.byte.empty() ? c.subpart : c.byte) << c.name;
    }
    // At the end of the text the length is 0, which a caller can use to stop.
    EXPECT_EQ(utf8::step("ab", 2).length, 0u);
    EXPECT_FALSE(utf8::step("\xC3", 0).valid);
    EXPECT_TRUE(utf8::step("\xC3\xA9", 0).valid);
}

TEST(Utf8Helpers, ValidPrefixCutAndSanitize) {
    struct Prefix {
        std::string text;
        std::size_t valid;
    };
    // The result is a byte count: ten digits and the three bytes of € give 13, and with the last
    // byte missing the prefix ends at 10, before the unfinished character.
    for (const auto& p : std::vector<Prefix>{{"", 0},
                                             {"plain ascii, longer than a word", 31},
                                             {"0123456789\xE2\x82\xAC", 13},
                                             {"0123456789\xE2\x82", 10},
                                             {"ab\xED\xBF\xBF", 2},
                                             {"\xF4\x90\x80\x80", 0},
                                             {"ok\xC1\xBF", 2}})
        EXPECT_EQ(utf8::valid_prefix(p.text), p.valid) << p.text;
    struct Faulty {
        std::string text;
        std::size_t at, length;
        bool cut_short;
    };
    // `cut_short` means that more bytes could still complete the character. E2 82 has the same
    // place and length in the second and third rows, but only the third ends there; in the second,
    // z has already broken it. C0 at the end is not cut short, because nothing can follow it to
    // make a character.
    for (const auto& f : std::vector<Faulty>{{"ab\xFF", 2, 1, false},
                                             {"a\xE2\x82z", 1, 2, false},
                                             {"a\xE2\x82", 1, 2, true},
                                             {"a\xC3", 1, 1, true},
                                             {"a\xC0", 1, 1, false},
                                             {"\xED\xA0\x80", 0, 1, false}}) {
        auto fault = utf8::first_fault(f.text);
        ASSERT_TRUE(fault) << f.text;
        EXPECT_EQ(fault->at, f.at) << f.text;
        EXPECT_EQ(fault->length, f.length) << f.text;
        EXPECT_EQ(fault->cut_short, f.cut_short) << f.text;
    }
    EXPECT_FALSE(utf8::first_fault("h\xC3\xA9"));
    // Only an unfinished character at the end is dropped. Stray continuation bytes and C0 stay,
    // since waiting for more input would not complete them.
    const std::pair<std::string, std::string> wholes[] = {
        {"", ""}, {"ab", "ab"}, {"a\xC3\xA9", "a\xC3\xA9"}, {"a\xF0\x9F\x98", "a"}, {"a\xC3", "a"},
        {"a\xE2\x82\xAC\xE2", "a\xE2\x82\xAC"}, {"a\x80\x80", "a\x80\x80"}, {"a\xC0", "a\xC0"}};
    for (const auto& [text, whole] : wholes) EXPECT_EQ(utf8::whole_characters(text), whole) << text;
    EXPECT_TRUE(utf8::is_valid("h\xC3\xA9llo"));
    EXPECT_FALSE(utf8::is_valid("h\xC3llo"));

    // "a€b": € takes bytes 1..3.
    const std::string euro = "a\xE2\x82\xAC" "b";
    // Offsets 2 and 3 lie inside € and go back to its start at 1; 9 is past the end and gives the
    // size, 5.
    const std::pair<std::size_t, std::size_t> floors[] = {{0, 0}, {1, 1}, {2, 1}, {3, 1}, {4, 4}, {5, 5}, {9, 5}};
    for (auto [at, want] : floors) EXPECT_EQ(utf8::floor_boundary(euro, at), want) << at;
    EXPECT_EQ(utf8::cut(euro, 3), "a");
    EXPECT_EQ(utf8::cut(euro, 4), "a\xE2\x82\xAC");
    // Stray continuation bytes are characters of their own: a cut may fall between them.
    EXPECT_EQ(utf8::floor_boundary("\x80\x80\x80", 2), 2u);
    // E2 82 80 is a complete character, so offset 3 is a boundary although a continuation byte
    // stands there. Stepping back over continuation bytes alone would wrongly give 0.
    EXPECT_EQ(utf8::floor_boundary("\xE2\x82\x80\x80", 3), 3u);

    // E2 82 becomes one replacement, while C0 and AF become one each.
    EXPECT_EQ(utf8::sanitize("a\xE2\x82z\xC0\xAF"), "a\xEF\xBF\xBDz\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(utf8::sanitize("a\xE2\x82z", Bad::byte), "a\xEF\xBF\xBD\xEF\xBF\xBDz");
    EXPECT_EQ(utf8::sanitize("well formed \xF0\x9F\x98\x80"), "well formed \xF0\x9F\x98\x80");
    // Bad bytes after and between long well-formed stretches, and at the very end.
    const std::string run(70, 'a');
    EXPECT_EQ(utf8::sanitize(run + "\xFF\xC3\xA9" + run + "\xE2\x82"),
              run + "\xEF\xBF\xBD\xC3\xA9" + run + "\xEF\xBF\xBD");
    EXPECT_EQ(utf8::sanitize(run + "\xE2\x82" + run, Bad::byte), run + "\xEF\xBF\xBD\xEF\xBF\xBD" + run);
    EXPECT_EQ(utf8::count("a\xE2\x82\xAC\xE2\x82"), 3u);
    // The bytes come back as they were, without replacement. The third character is the fault E2
    // 82 under `subpart`, but just E2 under `byte`.
    EXPECT_EQ(utf8::first_chars("a\xE2\x82\xAC\xE2\x82z", 2), "a\xE2\x82\xAC");
    EXPECT_EQ(utf8::first_chars("a\xE2\x82\xAC\xE2\x82z", 3), "a\xE2\x82\xAC\xE2\x82");
    EXPECT_EQ(utf8::first_chars("a\xE2\x82\xAC\xE2\x82z", 3, Bad::byte), "a\xE2\x82\xAC\xE2");
    EXPECT_EQ(utf8::first_chars("ab", 9), "ab");
    EXPECT_EQ(utf8::decode("\xC3\xA9\xFF"), (std::u32string{0xE9, utf8::replacement}));
}

TEST(Utf8Helpers, EncodesScalarValuesAndReplacesTheRest) {
    // These take one, two, three, four and four bytes; the last is the highest code point there
    // is.
    const std::u32string cps = {0x24, 0xA2, 0x20AC, 0x10348, 0x10FFFF};
    EXPECT_EQ(utf8::encode(cps), "$\xC2\xA2\xE2\x82\xAC\xF0\x90\x8D\x88\xF4\x8F\xBF\xBF");
    EXPECT_EQ(utf8::decode(utf8::encode(cps)), cps);
    // A surrogate and a value above U+10FFFF have no UTF-8 form, so each becomes U+FFFD.
    EXPECT_EQ(utf8::encode(std::u32string{0xD800, 0x110000}), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

// A byte at or above 0x80 anywhere, in the blocks copied 64 at a time or in the tail, is found,
// and every byte is copied whatever it is.
TEST(Utf8Helpers, CopiesAndTellsWhetherAllIsAscii) {
    // The sizes lie on both sides of the 64-byte block: 65 is one block and a tail of 1, 200 is
    // three blocks and a tail of 8.
    for (std::size_t size : {0u, 1u, 63u, 64u, 65u, 130u, 200u}) {
        std::string text(size, 'a');
        // The letters repeat every 26 bytes, which does not divide 64, so a block copied to the
        // wrong place shows up.
        for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + i % 26);
        std::string out(size, '\0');
        EXPECT_TRUE(utf8::copy_checking_ascii(out.data(), text.data(), size)) << size;
        EXPECT_EQ(out, text) << size;
        for (std::size_t at : {std::size_t{0}, size / 2, size - 1}) {
            // For size 0, `size - 1` wraps round to a huge offset; leaving here keeps it from
            // being used as an index.
            if (size == 0) break;
            // The lowest and the highest byte with the top bit set.
            for (char high : {'\x80', '\xFF'}) {
                std::string marked = text;
                marked[at] = high;
                std::string copy(size, '\0');
                EXPECT_FALSE(utf8::copy_checking_ascii(copy.data(), marked.data(), size)) << size << " at " << at;
                EXPECT_EQ(copy, marked) << size << " at " << at;
            }
        }
    }
}
