#include "zuka/ipc/text_repair.hpp"

#include "corvo/base/json_text.hpp"

#include <boost/json/monotonic_resource.hpp>
#include <gtest/gtest.h>

using namespace zuka::ipc;

TEST(TextRepair, RepairsOnlyBrokenSurrogateEscapesInsideStrings) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {R"("\uD83D")", R"("\uFFFD")"},                       // high half cut by the closing quote
        {R"("\uDE00")", R"("\uFFFD")"},                       // lone low half
        {R"("\uD83D\uDE00")", R"("\uD83D\uDE00")"},           // a valid pair stays
        {R"("\uD83D\u0041")", R"("\uFFFD\u0041")"},           // high half followed by another escape
        {R"("ab\uD83D)", R"("ab\uFFFD)"},                     // cut short by the end of the text
        {R"("\\uD83D")", R"("\\uD83D")"},                     // an escaped backslash, then plain text
        {R"(\uD83D "x")", R"(\uD83D "x")"},                   // outside any string
        {R"("\uG000\uDE00")", R"("\uG000\uFFFD")"},           // non-hex digits are copied
        {R"("é\uDE00")", R"("é\uFFFD")"},                     // multi-byte text is copied whole
        {R"({"a\"":"\uDE00"})", R"({"a\"":"\uFFFD"})"},       // an escaped quote does not end the string
        {R"("\ud83d\ude00")", R"("\ud83d\ude00")"},           // lower-case hex digits
        {R"("\uD800A")", R"("\uFFFDA")"},                     // high half followed by plain text
        {R"("\\\uD800")", R"("\\\uFFFD")"},                   // an escaped backslash, then an escape
        {R"("a\\" "\uD800")", R"("a\\" "\uFFFD")"},           // a string ending in an escaped backslash
        {"\"\xff\"\\uDE00", "\"\xff\"\\uDE00"},                 // a stray byte does not hide a quote
        {R"("\u\uD800")", R"("\u\uFFFD")"},                     // a cut escape, then a lone half
        {R"(\"\uD800")", R"(\"\uFFFD")"},                       // a stray backslash before a string
        {R"({"a":"\\\"\uD83D\uDE00\n","b":"\u0041"})", R"({"a":"\\\"\uD83D\uDE00\n","b":"\u0041"})"},  // nothing broken
    };
    for (const auto& c : cases) EXPECT_EQ(repair_surrogate_escapes(c.in), c.out) << c.in;
}

TEST(TextRepair, ParseRepairsOnlyOnSurrogateFaults) {
    auto v = parse_json_with_repair_text(R"({"s":"a\uD83D"})");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->at("s").as_string(), "a\xEF\xBF\xBD");

    auto pair = parse_json_with_repair_text(R"("\uD83D\uDE00")");
    ASSERT_TRUE(pair);
    EXPECT_EQ(pair->as_string(), "\xF0\x9F\x98\x80");

    // trailing text after the first value is ignored
    auto first = parse_json_with_repair_text("{} trailing");
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->as_object().empty());

    // not a surrogate fault: no repair, the parser's error comes back
    auto bad_hex = parse_json_with_repair_text(R"("\uG000")");
    ASSERT_FALSE(bad_hex);
    EXPECT_EQ(bad_hex.error().fault, corvo::json::ParseFault::syntax);

    // a surrogate fault next to another fault still fails after the repair
    auto both = parse_json_with_repair_text(R"("\uDE00\uG000")");
    ASSERT_FALSE(both);

    EXPECT_FALSE(parse_json_with_repair_text(""));
}

TEST(TextRepair, ByteFormDecodesInvalidUtf8First) {
    std::string input = "\"\xff\\uDE00\"";
    auto v = parse_json_with_repair_bytes(input);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->as_string(), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(TextRepair, TheValueTakesItsMemoryFromTheGivenStorage) {
    // as parsed, and as parsed again after the repair
    for (std::string input : {R"({"a":["x"]})", R"({"a":["\uD83D"]})"}) {
        boost::json::monotonic_resource pool;
        auto v = parse_json_with_repair_bytes(input, boost::json::storage_ptr(&pool));
        ASSERT_TRUE(v) << input;
        EXPECT_EQ(v->storage().get(), &pool) << input;
        EXPECT_EQ(v->at("a").storage().get(), &pool) << input;
    }
}

TEST(TextRepair, DeepNestingIsRefusedNotFatal) {
    std::string deep(100000, '[');
    auto v = parse_json_with_repair_text(deep + std::string(100000, ']'));
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().fault, corvo::json::ParseFault::too_deep);
}
