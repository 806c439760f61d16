// Tool schema cleaning, and the tool-call and chunk records as the providers read them.

#include "infrastructure/llm_client/records.hpp"
#include "infrastructure/llm_client/tool_schema.hpp"

#include "corvo/base/json_text.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <string>

namespace corvo::model_client_test {
namespace {

namespace bj = boost::json;
using namespace llm_client;

std::string cleaned(std::string_view schema) {
    bj::value v = bj::parse(schema);
    clean_tool_schema(v);
    return json::to_text(v);
}

TEST(CleanToolSchema, KeepsOnlyTheAllowedKeywordsWhereItDescends) {
    struct Case {
        std::string_view in;
        std::string_view out;
    };
    const Case cases[] = {
        {R"("a string")", R"("a string")"},
        {R"([{"$ref":"x"}])", R"([{"$ref":"x"}])"},
        // The last member moves into the place of a removed one.
        {R"({"additionalProperties":false,"type":"object","properties":{},"required":["a"]})",
         R"({"required":["a"],"type":"object","properties":{}})"},
        // Property schemas are cleaned; property names are not keywords.
        {R"({"properties":{"additionalProperties":{"type":"string","$ref":"#/x","additionalProperties":true}}})",
         R"({"properties":{"additionalProperties":{"type":"string"}}})"},
        {R"({"anyOf":[{"type":"string","const":"a"},"keep"]})", R"({"anyOf":[{"type":"string"},"keep"]})"},
        {R"({"items":[{"const":1}]})", R"({"items":[{"const":1}]})"},
        {R"({"items":{"type":"number","nullable":true,"minimum":0}})", R"({"items":{"type":"number","minimum":0}})"},
        // Removed subtrees are not visited; allowed ones other than the three are not descended into.
        {R"({"$defs":{"a":{"type":"string"}},"type":"object"})", R"({"type":"object"})"},
        {R"({"default":{"oneOf":1},"enum":[{"x":1}],"example":{"y":2}})",
         R"({"default":{"oneOf":1},"enum":[{"x":1}],"example":{"y":2}})"},
        {R"({"$schema":"s","oneOf":[],"allOf":[],"x-vendor":1,"title":"t"})", R"({"title":"t"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(cleaned(c.in), c.out) << c.in;
}

TEST(ModelClientRecords, ToolCallsAndChunksDecodeByTheirRules) {
    auto call = json::from_text<LLMClientToolCall>(R"({"function":{"name":"f","arguments":"{}"}})");
    ASSERT_TRUE(call) << call.error().message;
    EXPECT_FALSE(call->id);
    EXPECT_FALSE(call->type);
    EXPECT_FALSE(call->index);
    EXPECT_FALSE(call->extra_content);

    auto missing = json::from_text<LLMClientToolCall>(R"({"id":"a","type":"function"})");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "missing field `function`");

    // The thought signature travels back with its call unchanged.
    const std::string full_text = R"({"id":"a","type":"function","function":{"name":"f","arguments":"{}"},"index":1,)"
                                  R"("extra_content":{"google":{"thought_signature":"sig"}}})";
    auto full = json::from_text<LLMClientToolCall>(full_text);
    ASSERT_TRUE(full) << full.error().message;
    EXPECT_EQ(full->type, "function");
    EXPECT_EQ(json::to_json_text(*full), full_text);

    struct Bad {
        std::string_view text;
        std::string_view error;
    };
    const Bad bad[] = {
        {R"({"id":"c","object":"o","created":1,"model":"m"})", "missing field `choices`"},
        {R"({"id":"c","id":"d","object":"o","created":1,"model":"m","choices":[]})", "duplicate field `id`"},
        {R"(["c","o",1])", "invalid length 3, expected struct NativeLLMMessage with 8 elements"},
    };
    for (const auto& b : bad) {
        auto r = json::from_text<NativeLLMMessage>(b.text);
        ASSERT_FALSE(r) << b.text;
        EXPECT_EQ(r.error().message, b.error) << b.text;
    }
    // The members nothing reads may be absent.
    auto bare = json::from_text<NativeLLMMessage>(R"({"choices":[],"finish_reason":"stop"})");
    ASSERT_TRUE(bare) << bare.error().message;
    EXPECT_EQ(bare->created, 0);
    EXPECT_EQ(bare->model, "");
    EXPECT_EQ(bare->finish_reason, "stop");
    // Also given as the array of its eight values in order.
    auto positional = json::from_text<NativeLLMMessage>(R"(["c","o",1,"m",null,[],null,"stop"])");
    ASSERT_TRUE(positional) << positional.error().message;
    EXPECT_EQ(positional->finish_reason, "stop");
    EXPECT_FALSE(positional->usage);
}

}  // namespace
}  // namespace corvo::model_client_test
