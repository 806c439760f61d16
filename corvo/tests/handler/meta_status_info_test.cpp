/*
 * Decodes an optional MetaStatusInfo from JSON text and checks the values read and the errors
 * given. An object may leave members out and carry unknown ones, while an array holds the members
 * by position and needs exactly three.
 */
#include "domain/wiki/meta_status_info.hpp"

#include <gtest/gtest.h>

namespace corvo::wiki {
namespace {

TEST(MetaStatusInfo, ReadsObjectsArraysAndNull) {
    struct Case {
        std::string text;
        std::optional<MetaStatusInfo> want;
    } cases[] = {
        {"null", std::nullopt},
        {"{}", MetaStatusInfo{}},
        {R"({"session_id":"s","commit_id":null,"generate_type":"auto","x":{"y":[1]}})",
         MetaStatusInfo{"s", std::nullopt, "auto"}},
        {R"(["s","c",null])", MetaStatusInfo{"s", "c", std::nullopt}},
    };
    for (const auto& c : cases) {
        // There are two layers: the outer result tells whether the text decoded, the inner
        // optional whether it was null. The text "null" is therefore a success with an empty
        // value.
        auto got = json::from_text<std::optional<MetaStatusInfo>>(c.text);
        ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message;
        EXPECT_EQ(*got, c.want) << c.text;
    }
}

TEST(MetaStatusInfo, RefusesWrongTypesShortArraysAndRepeatedKeys) {
    // An optional member at the end of an array still needs its place: ["s","c"] fails with length
    // 2, while ["s","c",null] reads.
    struct Case {
        std::string text;
        std::string error_part;
    } cases[] = {
        {R"({"generate_type":3})", "invalid type: integer `3`, expected a string"},
        {R"(["s","c"])", "invalid length 2, expected struct MetaStatusInfo with 3 elements"},
        {R"(["s","c",null,"d"])", "invalid length"},
        {R"({"commit_id":"a","commit_id":"b"})", "duplicate field `commit_id`"},
        {R"("text")", "invalid type"},
    };
    for (const auto& c : cases) {
        auto got = json::from_text<std::optional<MetaStatusInfo>>(c.text);
        ASSERT_FALSE(got.has_value()) << c.text;
        EXPECT_NE(got.error().message.find(c.error_part), std::string::npos) << c.text << ": " << got.error().message;
    }
}

}  // namespace
}  // namespace corvo::wiki
