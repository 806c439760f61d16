#include "infrastructure/ide_model/text_document.hpp"

#include <gtest/gtest.h>

namespace corvo::ide_model {
namespace {

VSTextDocument doc(std::string text) {
    TextDocument d;
    d.uri = "file:///a.txt";
    d.text = std::move(text);
    return VSTextDocument::from_text_document(std::move(d));
}

TEST(TextDocument, LineTableAndConversions) {
    auto d = doc("a\r\nb\rc\n");
    EXPECT_EQ(d.line_offsets, (std::vector<std::uint64_t>{0, 3, 5, 7}));
    EXPECT_EQ(d.position_at(4), (Position{1, 1}));
    EXPECT_EQ(d.offset_at(1, 9), 5u);  // past the end of its line: the next line's start
    EXPECT_EQ(d.offset_at(1, 0), 3u);
    EXPECT_EQ(d.offset_at(9, 0), 7u);  // past the last line: the character count
    EXPECT_EQ(d.position_at(99), (Position{3, 0}));
    EXPECT_EQ(doc("").line_offsets, (std::vector<std::uint64_t>{0}));
}

TEST(TextDocument, CharactersNotBytes) {
    auto d = doc("h\xC3\xA9llo\n\xE6\x97\xA5\xE6\x9C\xAC\n");
    EXPECT_EQ(d.line_offsets, (std::vector<std::uint64_t>{0, 6, 9}));
    EXPECT_EQ(d.position_at(7), (Position{1, 1}));
    Range r{{0, 1}, {1, 1}, false, false};
    EXPECT_EQ(d.get_text(r), "\xC3\xA9llo\n\xE6\x97\xA5");
    EXPECT_EQ(d.get_text(Range{{1, 1}, {1, 1}, true, true}), "");
    EXPECT_EQ(d.get_text(), d.content);
}

TEST(TextDocument, JsonKeysInOrder) {
    auto d = doc("x\n");
    EXPECT_EQ(json::to_text(json::encode(d)),
              R"({"uri":"file:///a.txt","language_id":"","version":0,"content":"x\n","is_dirty":false,"scheme":"","line_offsets":[0,2]})");
}

}  // namespace
}  // namespace corvo::ide_model
