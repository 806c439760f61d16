#include "domain/records/context/context_resolver_records.hpp"
#include "domain/records/chat/chat_message_records.hpp"

#include "corvo/base/json_text.hpp"

#include <gtest/gtest.h>

namespace corvo::context {
namespace {

std::string text(const auto& v) { return json::to_text(json::encode(v)); }

TEST(ContextResolverRecords, WrittenWithEveryKeyInOrder) {
    CodeContextRegion empty_region{80, {"rust", std::nullopt}, std::nullopt, {}, 3, 2, false};
    CodeContextRegion region{10, {"cpp", "//"}, "u", {"a", "b"}, 4, 5, true};
    ContextInfo info{{"cpp", "//"}, empty_region, region, region, "oa", "ob"};
    const std::string empty_text =
        R"({"char_limit":80,"language":{"language_id":"rust","comment_style":null},"unique_str":null,"lines":[],"first_line_index":3,"last_line_index":2,"is_complete":false})";
    const std::string region_text =
        R"({"char_limit":10,"language":{"language_id":"cpp","comment_style":"//"},"unique_str":"u","lines":["a","b"],"first_line_index":4,"last_line_index":5,"is_complete":true})";
    struct Case {
        std::string got;
        std::string want;
    } cases[] = {
        {text(ContextResolverReference{"file:///a", std::nullopt, 1, 2, std::nullopt, "a", std::nullopt}),
         R"({"uri":"file:///a","scheme":null,"start_line":1,"end_line":2,"reference_type":null,"file_name":"a","terminal_id":null})"},
        {text(ContextResolverReference{"t", "terminal", 9, 1, ReferenceType{9}, "", "3"}),
         R"({"uri":"t","scheme":"terminal","start_line":9,"end_line":1,"reference_type":9,"file_name":"","terminal_id":"3"})"},
        {text(std::optional<std::vector<ContextResolverReference>>{}), "null"},
        {text(std::optional<std::vector<ContextResolverReference>>{std::vector<ContextResolverReference>{}}), "[]"},
        {text(ContextResolverResultMetadata{}), R"({"expanded_range":null,"context_info":null})"},
        {text(ContextResolverResultMetadata{std::nullopt, info}),
         R"({"expanded_range":null,"context_info":{"language":{"language_id":"cpp","comment_style":"//"},"above":)" +
             empty_text + R"(,"range":)" + region_text + R"(,"below":)" + region_text +
             R"(,"outline_above":"oa","outline_below":"ob"}})"},
        {text(ContextResolverResultMetadata{Range{{1, 2}, {1, 7}, false, true}, std::nullopt}),
         R"({"expanded_range":{"start":{"line":1,"character":2},"end":{"line":1,"character":7},"is_empty":false,"is_single_line":true},"context_info":null})"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(ContextResolverRecords, AnUnknownReferenceTypeReadBackBecomesZero) {
    for (auto [code, want] : {std::pair<long long, int>{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 6}, {7, 7},
                              {8, 8}, {9, 9}, {10, 0}, {255, 0}, {256, 0}, {-1, 0}, {2147483647, 0},
                              {-2147483648LL, 0}}) {
        auto r = json::from_text<ReferenceType>(std::to_string(code));
        ASSERT_TRUE(r) << code;
        EXPECT_EQ(r->code, want) << code;
    }
    EXPECT_FALSE(json::from_text<ReferenceType>("\"9\""));
    EXPECT_FALSE(json::from_text<ReferenceType>("2147483648"));
    EXPECT_FALSE(json::from_text<ReferenceType>("2.0"));
}

// Every kind a resolver can write (file mentions 5, terminals 8, folders 9, symbol kinds as the IDE
// sends them in a byte) reads back as written; what is written for a code outside 0 to 9 is 0.
TEST(ContextResolverRecords, AWrittenReferenceTypeReadsBackTheSame) {
    for (int code = 0; code <= 255; ++code) {
        auto kind = ReferenceType::from_code(code);
        EXPECT_EQ(kind.code, code <= 9 ? code : 0) << code;
        ContextResolverReference written{"/w/a.ts", std::nullopt, 0, 1, kind, "a.ts", std::nullopt};
        auto back = json::from_text<ContextResolverReference>(text(written));
        ASSERT_TRUE(back) << code;
        EXPECT_EQ(back->reference_type, kind) << code;
    }
    // a stored reference from before, with a code no resolver writes, still reads
    auto stored = json::from_text<ContextResolverReference>(
        R"({"uri":"u","scheme":null,"start_line":0,"end_line":1,"reference_type":12,"file_name":"u","terminal_id":null})");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->reference_type, ReferenceType{0});
}

template <class T>
std::string read_error(const std::string& text) {
    auto r = json::from_text<T>(text);
    return r ? std::string("read") : r.error().message;
}

TEST(ContextResolverRecords, ReadingAcceptsAndRejectsAsTheRecordsSay) {
    const std::string region = R"({"char_limit":1,"language":{"language_id":"c"},"lines":[],"first_line_index":0,)"
                               R"("last_line_index":0,"is_complete":true})";
    const std::string position = R"({"line":1,"character":2})";
    struct Case {
        std::string got;
        std::string want;  // "read", or a fragment of the error
    } cases[] = {
        {read_error<ContextResolverReference>(R"({"uri":"u","start_line":1,"end_line":2,"file_name":"f"})"), "read"},
        {read_error<ContextResolverReference>(
             R"({"uri":"u","start_line":1,"end_line":2,"file_name":"f","reference_type":"2"})"),
         "invalid type: string \"2\", expected i32"},
        {read_error<ContextResolverReference>(R"({"uri":"u","start_line":-1,"end_line":2,"file_name":"f"})"),
         "invalid value: integer `-1`, expected u64"},
        {read_error<ContextResolverReference>(R"({"uri":"u","start_line":1,"end_line":2})"), "missing field `file_name`"},
        {read_error<ContextResolverResultMetadata>("{}"), "read"},
        {read_error<CodeContextRegion>(region), "read"},
        {read_error<CodeContextRegion>(R"({"char_limit":1,"language":{"language_id":"c"},"first_line_index":0,)"
                                       R"("last_line_index":0,"is_complete":true})"),
         "missing field `lines`"},
        {read_error<ContextInfo>(R"({"language":{"language_id":"c"},"above":)" + region + R"(,"below":)" + region +
                                 R"(,"outline_above":"","outline_below":""})"),
         "missing field `range`"},
        {read_error<Language>(R"({"comment_style":"#"})"), "missing field `language_id`"},
        {read_error<Range>(R"({"start":)" + position + R"(,"end":)" + position + R"(,"is_empty":false})"),
         "missing field `is_single_line`"},
        {read_error<chat::ShallowMementoType>(R"("Enabled")"), "unknown variant `Enabled`, expected one of"},
        {read_error<chat::ShallowMementoType>(R"({"enabled":null})"), "read"},
        {read_error<chat::ShallowMementoType>("1"), "invalid type: integer `1`"},
    };
    for (const auto& c : cases) EXPECT_NE(c.got.find(c.want), std::string::npos) << c.got << " / want: " << c.want;

    auto reference = json::from_text<ContextResolverReference>(
        R"({"uri":"u","start_line":1,"end_line":2,"file_name":"f","reference_type":2})");
    ASSERT_TRUE(reference);
    EXPECT_EQ(reference->reference_type, ReferenceType{2});
    auto last = json::from_text<chat::ShallowMementoType>(R"("model_do_not_support")");
    ASSERT_TRUE(last);
    EXPECT_EQ(*last, chat::ShallowMementoType::model_do_not_support);
    auto bare = json::from_text<CodeContextRegion>(region);
    ASSERT_TRUE(bare);
    EXPECT_FALSE(bare->unique_str);
    EXPECT_NE(text(*bare).find(R"("unique_str":null)"), std::string::npos);
}

}  // namespace
}  // namespace corvo::context
