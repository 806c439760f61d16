/*
 * Feeds well-formed, damaged and unusable text to repair_json and compares what comes back. The
 * first two tables pin the exact output, the third pins the error kind and message, and the last
 * test asks only that the output parses. Expected strings are compact JSON with doubles in
 * exponent form, so a change in how numbers are written breaks the tables even when the repair is
 * still right.
 */
#include "infrastructure/json_repair/json_repair.hpp"

#include <gtest/gtest.h>

#include <string>

using corvo::json_repair::repair_json;
using corvo::json_repair::RepairError;

namespace {

// Folds both outcomes into one string, so an unexpected error shows up in a table comparison as
// its own message instead of ending the test.
std::string repaired(std::string_view text) {
    auto r = repair_json(text);
    if (!r) return "error: " + r.error().text();
    return *r;
}

}  // namespace

// Blanks outside strings go away, but members keep their input order: "b" stays ahead of "a".
TEST(JsonRepair, ValidJsonComesBackCompact) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {R"({ "b" : 1 , "a" : [ true , null, "x" ] })", R"({"b":1,"a":[true,null,"x"]})"},
        {"[1, 2, 3]", "[1,2,3]"},
        {R"("text")", R"("text")"},
        {"42", "42"},
        {"  {\"a\": {\"b\": -5}}\n", R"({"a":{"b":-5}})"},
        // a repeated key keeps its first place and its last value
        {R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
    };
    for (const auto& c : cases) EXPECT_EQ(repaired(c.in), c.out) << c.in;
}

TEST(JsonRepair, BrokenModelOutputs) {
    // Numbers are written anew, 0.5 as 5E-1, but large ones such as 18446744073709551615 and 1e999
    // become quoted text. A repeated key depends on its place. Inside a list it starts a new
    // object, so the keys a, b, a, b give two objects of two members; outside a list the last
    // value wins and keeps the first one's position. True and FALSE turn into booleans, while None
    // stays the text "None".
    struct Case {
        const char* name;
        std::string in;
        std::string out;
    } cases[] = {
        {"fenced", "```json\n{\"a\": 1}\n```", R"({"a":1})"},
        {"prose around", R"(Here is the JSON: {"a": "b"} hope it helps)", R"({"a":"b"})"},
        {"text after the object", R"({"a":1} and {"b":2})", R"({"a":1})"},
        {"trailing comma", R"({"a": 1, "b": 2,})", R"({"a":1,"b":2})"},
        {"every level left open", R"({"a": [1, {"b": "c")", R"({"a":[1,{"b":"c"}]})"},
        {"single quotes", R"({'a': 'b', 'n': 3})", R"({"a":"b","n":3})"},
        {"unquoted keys and words", "{a: hello world, b: True, c: FALSE, d: None, e: null}",
         R"({"a":"hello world","b":true,"c":false,"d":"None","e":null})"},
        {"no colon: the value's first character is taken for it", R"({"a" 1})", R"({"a":""})"},
        {"no comma between members", R"({"a": 1 "b": 2})", R"({"a":1,"b":2})"},
        {"numbers that stay text", R"({"a": 1,000, "b": 1.2.3, "c": 12abc, "d": 1e999, "e": 99999999999999999999})",
         R"({"a":"1,000","b":"1.2.3","c":"12abc","d":"1e999","e":"99999999999999999999"})"},
        {"numbers", R"({"a": -7, "b": 0.5, "c": 2E3, "d": 18446744073709551615)",
         R"({"a":-7,"b":5E-1,"c":2E3,"d":"18446744073709551615"})"},
        {"list noise dropped", "{\"a\": [\"\", \"x\", ..., 1, // note\n 2, # more\n 3]",
         R"({"a":["x",1,2,3]})"},
        {"repeated key inside a list splits the object", R"({"list": [{"a": 1, "a": 2}, {"b": 3}])",
         R"({"list":[{"a":1},{"a":2},{"b":3}]})"},
        {"split without blanks", R"({"list": [{"a":1,"b":2,"a":3,"b":4}])", R"({"list":[{"a":1,"b":2},{"a":3,"b":4}]})"},
        {"repeated key outside a list replaces the value", R"({"a": 1, "b": 2, "a": 3)", R"({"a":3,"b":2})"},
        {"a list without a key extends the list before it", R"({"a": [1], [2, 3], "b": [4], [[5, 6]]})",
         R"({"a":[1,2,3],"b":[4,5,6]})"},
        {"missing closing quote keeps the spaces", "{\"a\": \"hello  ", R"({"a":"hello  "})"},
        {"escapes", R"({"a": "x\ny\t\"q\" \\ \u0041)", R"({"a":"x\ny\t\"q\" \\ \\u0041"})"},
        {"curly quotes close on a straight one", "{\"a\": \u201che said \u201d ok\"}",
         "{\"a\":\"he said \u201d ok\"}"},
        {"unicode text", "{\"名前\": \"値\", x: \u00e9t\u00e9}", "{\"名前\":\"値\",\"x\":\"\u00e9t\u00e9\"}"},
        {"a lone brace", "{", "{}"},
        {"a number beyond any float in otherwise valid JSON", R"({"a": 1e999})", R"({"a":"1e999"})"},
        {"comment between members", "{\"a\": 1, /* b */ \"c\": 2}", R"({"a":1,"c":2})"},
    };
    for (const auto& c : cases) EXPECT_EQ(repaired(c.in), c.out) << c.name;
}

// Two kinds of failure are told apart: text without any left brace, which includes a bare number
// like 3e462, and nesting that goes too deep, tried once with lists and once with objects.
TEST(JsonRepair, Errors) {
    struct Case {
        std::string in;
        RepairError::Kind kind;
        std::string text;
    } cases[] = {
        {"", RepairError::Kind::no_left_brace, "Error repairing JSON, src not contains left curly brace"},
        {"hello", RepairError::Kind::no_left_brace, "Error repairing JSON, src not contains left curly brace"},
        // valid to the reader, but beyond any float
        {"3e462", RepairError::Kind::no_left_brace, "Error repairing JSON, src not contains left curly brace"},
        {"{\"a\":" + std::string(100000, '['), RepairError::Kind::panicked,
         "JSON repair panicked: nesting depth limit exceeded"},
        {[] {
             // Each round adds five characters and one open object, so the input has 100000 levels
             // in 500000 characters.
             std::string deep;
             for (int i = 0; i < 100000; ++i) deep += "{\"a\":";
             return deep;
         }(),
         RepairError::Kind::panicked,
         "JSON repair panicked: nesting depth limit exceeded"},
    };
    for (const auto& c : cases) {
        auto r = repair_json(c.in);
        // The streamed message is evaluated only when the assertion fails, which is when `r` holds
        // a value, so `*r` is valid there. The cut to 20 characters keeps the huge inputs out of
        // the report.
        ASSERT_FALSE(r) << c.in.substr(0, 20) << " gave " << *r;
        EXPECT_EQ(r.error().kind, c.kind);
        EXPECT_EQ(r.error().text(), c.text);
    }
}

// Whatever the input, the answer is valid JSON or an error.
TEST(JsonRepair, AlwaysValidJson) {
    const char* inputs[] = {
        "{\"a\": \"b\\", "{\"a\":\"\"\"\"}", "{\"a\": [}", "{]]]", "{\"a\"::::1}", "{'a': \"b'}",
        "{\"a\": \"x\", \"b\": \"y\" z\", \"c\": 1}", "{\xff\xfe: 1}", "{[\"a\": 1]}", "{\"a\": [{\"b\":1,\"b\":2}",
    };
    for (const char* in : inputs) {
        auto r = repair_json(in);
        // An error fails the test as well: each of these inputs has a left brace and must come
        // back repaired.
        ASSERT_TRUE(r) << in << ": " << r.error().text();
        // Boost.JSON refuses invalid UTF-8 by default, so the input with the bytes 0xff 0xfe also
        // shows that they do not pass through raw.
        boost::system::error_code ec;
        (void)boost::json::parse(*r, ec);
        EXPECT_FALSE(ec) << in << " gave " << *r;
    }
}
