#include "domain/context/context_resolver_records.hpp"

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
    for (auto [code, want] : {std::pair{0, 0}, {1, 1}, {2, 2}, {3, 0}, {4, 4}, {8, 8}, {9, 9}, {10, 0}, {255, 0}}) {
        auto r = json::from_text<ReferenceType>(std::to_string(code));
        ASSERT_TRUE(r) << code;
        EXPECT_EQ(r->code, want) << code;
    }
    EXPECT_FALSE(json::from_text<ReferenceType>("\"9\""));
}

}  // namespace
}  // namespace corvo::context
