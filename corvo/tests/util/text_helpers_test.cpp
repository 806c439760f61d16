#include "infrastructure/util/text_helpers.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace corvo::util {
namespace {

TEST(TextHelpers, SubstringByCharsKeepsCharactersWhole) {
    struct Case {
        const char* text;
        std::size_t start, end;
        const char* expected;
    };
    const Case cases[] = {
        {"a\xC3\xA9 b", 2, 3, ""},                 // start inside é moves to byte 3; é ends at 3
        {"h\xC3\xA9llo", 0, 2, "h\xC3\xA9"},       // end inside é keeps é
        {"h\xC3\xA9llo", 1, 100, "\xC3\xA9llo"},
        {"hello", 5, 9, ""},
        {"hello", 9, 12, ""},
        {"hello", 1, 1, ""},
        {"hello", 3, 1, ""},
        {"\xE6\x97\xA5\xE6\x9C\xAC", 1, 4, "\xE6\x9C\xAC"},  // start inside the first character
        {"", 0, 1, ""},
        {"\xE2\x82xyz", 0, 1, "\xE2\x82"},  // a cut-short character ends where its bytes end
    };
    for (const auto& c : cases) EXPECT_EQ(substring_by_chars(c.text, c.start, c.end), c.expected) << c.text << " " << c.start;
}

TEST(TextHelpers, UnicodeTrimReadsOnlyWellFormedSpaces) {
    EXPECT_EQ(trim_unicode_space("\xE3\x80\x80 a\xC2\xA0\xE2\x80\xAF"), "a");
    // A stray 0xA0 or 0x85 byte, or an overlong space, is no space.
    EXPECT_EQ(trim_unicode_space("\xA0" "a\x85"), "\xA0" "a\x85");
    EXPECT_EQ(trim_unicode_space("\xC0\xA0" "a \xC0\xA0"), "\xC0\xA0" "a \xC0\xA0");
}

TEST(TextHelpers, CjkUlidIsNineOrderedIdeographs) {
    auto decode = [](const std::string& s) {
        std::vector<std::uint32_t> cps;
        for (std::size_t i = 0; i + 3 <= s.size(); i += 3) {
            auto b = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[i + k])); };
            cps.push_back(((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F));
        }
        return cps;
    };
    std::string id = cjk_ulid();
    ASSERT_EQ(id.size(), 27u);
    for (auto cp : decode(id)) {
        EXPECT_GE(cp, 0x4E00u);
        EXPECT_LE(cp, 0x9FFFu);
    }
    const unsigned char zero[10] = {};
    const unsigned char ones[10] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(decode(cjk_ulid_from(0, zero)), std::vector<std::uint32_t>(9, 0x4E00));
    // Later milliseconds sort after earlier ones whatever the random part.
    EXPECT_LT(cjk_ulid_from(1'700'000'000'000, ones), cjk_ulid_from(1'700'000'000'001, zero));
    // The largest identifier still fits in nine characters of the block.
    for (auto cp : decode(cjk_ulid_from(0xFFFF'FFFF'FFFF, ones))) EXPECT_LE(cp, 0x9FFFu);
}

TEST(TextHelpers, CurrentTimestampIsMilliseconds) {
    auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch()).count();
    auto t = current_timestamp();
    EXPECT_GE(t, static_cast<std::uint64_t>(before));
    EXPECT_LT(t, static_cast<std::uint64_t>(before) + 60'000);
}

TEST(TextHelpers, ExtractTag) {
    EXPECT_EQ(extract_tag("x <a>one</a> y <a>two\nlines</a> <b>no</b>", "a"),
              (std::vector<std::string>{"<a>one</a>", "<a>two\nlines</a>"}));
    EXPECT_EQ(extract_tag("<a>outer <a>inner</a> rest</a>", "a"), (std::vector<std::string>{"<a>outer <a>inner</a>"}));
    EXPECT_TRUE(extract_tag("<a>never closed", "a").empty());
    EXPECT_EQ(extract_tag("<plan-step>1</plan-step>", "plan-step"), (std::vector<std::string>{"<plan-step>1</plan-step>"}));
}

TEST(TextHelpers, BinaryFilePaths) {
    EXPECT_TRUE(is_binary_file_path("img/LOGO.PNG"));
    EXPECT_TRUE(is_binary_file_path("dist/a.tar.gz"));
    EXPECT_TRUE(is_binary_file_path("x.sqlite"));
    EXPECT_FALSE(is_binary_file_path("notes.png.txt"));
    EXPECT_FALSE(is_binary_file_path("src/main.cpp"));
    EXPECT_FALSE(is_binary_file_path(""));
}

}  // namespace
}  // namespace corvo::util
