#include "domain/records/context/editor_records.hpp"

#include <gtest/gtest.h>

namespace corvo::context {
namespace {

constexpr std::string_view selection_object =
    R"({"start":{"line":1,"character":2},"end":{"line":3,"character":4},"active":{"line":3,"character":4},)"
    R"("anchor":{"line":1,"character":2},"is_empty":false,"text":"ab","is_single_line":false})";

TEST(EditorRecords, SelectionReadsObjectsInAnyKeyOrderAndSevenElementArrays) {
    const std::string object_text(selection_object);
    const std::string shuffled =
        R"({"isEmpty":true,"text":"ab","is_single_line":false,"anchor":[1,2],"active":{"character":4,"line":3},)"
        R"("end":{"line":3,"character":4},"is_empty":false,"start":{"line":1,"character":2}})";
    const std::string array = R"([[1,2],[3,4],[3,4],[1,2],false,"ab",false])";
    for (const auto& text : {object_text, shuffled, array}) {
        auto parsed = json::parse_first_value(text);
        ASSERT_TRUE(parsed);
        auto got = json::from_value<Selection>(*parsed);
        ASSERT_TRUE(got) << text << ": " << got.error().message;
        EXPECT_EQ(json::to_json_text(*got), object_text) << text;
    }
    auto empty = json::from_text<Selection>(
        R"({"start":[0,0],"end":[0,0],"active":[0,0],"anchor":[0,0],"is_empty":true,"text":"","is_single_line":true})");
    ASSERT_TRUE(empty) << empty.error().message;
    EXPECT_EQ(empty->text, "");
}

TEST(EditorRecords, SelectionRefusals) {
    auto without = [](std::string_view key) {
        auto v = json::parse_first_value(selection_object);
        v->as_object().erase(key);
        return *v;
    };
    auto with = [](std::string_view key, boost::json::value value) {
        auto v = json::parse_first_value(selection_object);
        v->as_object()[key] = std::move(value);
        return *v;
    };
    struct Case {
        boost::json::value value;
        std::string message;
    } cases[] = {
        {without("text"), "missing field `text`"},
        {without("is_empty"), "missing field `is_empty`"},
        {with("text", nullptr), "invalid type: null, expected a string"},
        {with("start", "x"), "invalid type: string \"x\", expected struct Position"},
        {*json::parse_first_value(R"([[1,2],[3,4],[3,4],[1,2],false,"ab"])"),
         "invalid length 6, expected struct Selection with 7 elements"},
        {*json::parse_first_value(R"([[1,2],[3,4],[3,4],[1,2],false,"ab",false,1])"),
         "invalid length 8, expected fewer elements in array"},
        {boost::json::value(true), "invalid type: boolean `true`, expected struct Selection"},
        {boost::json::value(7), "invalid type: integer `7`, expected struct Selection"},
    };
    for (const auto& c : cases) {
        auto got = json::from_value<Selection>(c.value);
        ASSERT_FALSE(got) << c.value;
        EXPECT_EQ(got.error().message, c.message) << c.value;
    }
    auto repeated = json::from_text<Selection>(
        R"({"start":[0,0],"end":[0,0],"active":[0,0],"anchor":[0,0],"is_empty":true,"text":"","text":"b","is_single_line":true})");
    ASSERT_FALSE(repeated);
    EXPECT_EQ(repeated.error().message, "duplicate field `text`");
}

TEST(EditorRecords, RefInfoFromText) {
    auto object = json::from_text<RefInfo>(
        R"({"name":"Foo","file_path":"a.ts","content":"class Foo {}","x":null,"start_line":-1,"end_line":9})");
    ASSERT_TRUE(object) << object.error().message;
    auto array = json::from_text<RefInfo>(R"(["a.ts","Foo","class Foo {}",-1,9])");
    ASSERT_TRUE(array) << array.error().message;
    for (const auto& r : {*object, *array}) {
        EXPECT_EQ(r.file_path, "a.ts");
        EXPECT_EQ(r.name, "Foo");
        EXPECT_EQ(r.content, "class Foo {}");
        EXPECT_EQ(r.start_line, -1);
        EXPECT_EQ(r.end_line, 9);
    }
    struct Case {
        std::string text;
        std::string message;
    } cases[] = {
        {R"({"file_path":"a","name":"n","content":"c","start_line":1})", "missing field `end_line`"},
        {R"({"file_path":"a","name":"n","content":"c","start_line":1,"end_line":2,"name":"m"})",
         "duplicate field `name`"},
        {R"({"file_path":"a","name":"n","content":"c","start_line":1,"end_line":4294967296})",
         "invalid value: integer `4294967296`, expected i32"},
        {R"(["a","n","c",1])", "invalid length 4, expected struct RefInfo with 5 elements"},
        {R"("a")", "invalid type: string \"a\", expected struct RefInfo"},
    };
    for (const auto& c : cases) {
        auto got = json::from_text<RefInfo>(c.text);
        ASSERT_FALSE(got) << c.text;
        EXPECT_EQ(got.error().message, c.message) << c.text;
    }
}

}  // namespace
}  // namespace corvo::context
