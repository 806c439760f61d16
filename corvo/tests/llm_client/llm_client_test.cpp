/*
 * Feeds literal JSON and provider names through schema cleaning, record decoding and the provider
 * table, and compares the results as exact text, so member order and error wording count as
 * behaviour. The provider tests look up a row by name and call what it holds: URL builders, header
 * builder and model list reader. Failure is expected as a value, either an error or an empty list,
 * so results are tested before they are read.
 */
#include "infrastructure/llm_client/provider.hpp"
#include "infrastructure/llm_client/records.hpp"
#include "infrastructure/llm_client/tool_schema.hpp"

#include "corvo/base/json_text.hpp"
#include "../http/support.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bj = boost::json;
using namespace corvo;
using namespace corvo::llm_client;

namespace {

// clean_tool_schema edits the value in place, and the text form makes the resulting member order
// visible. bj::parse throws on malformed text, so a mistyped case fails its test.
std::string cleaned(std::string_view schema) {
    bj::value v = bj::parse(schema);
    clean_tool_schema(v);
    return json::to_text(v);
}

}  // namespace

TEST(CleanToolSchema, KeepsOnlyTheAllowedKeywordsWhereItDescends) {
    struct Case {
        std::string_view in;
        std::string_view out;
    };
    // `properties`, `anyOf` and `items` are the three that get descended into, and `items` only as
    // an object: given an array it keeps its `const`. A top-level array or string comes back
    // unchanged.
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

TEST(ClientRecords, ToolCallAndChunkDecodeByTheirRules) {
    // Without `function` decoding fails, as the next case shows; the four members checked below
    // may be absent and stay empty.
    auto call = json::from_text<LLMClientToolCall>(R"({"function":{"name":"f","arguments":"{}"}})");
    ASSERT_TRUE(call) << call.error().message;
    EXPECT_FALSE(call->id);
    EXPECT_FALSE(call->type_);
    EXPECT_FALSE(call->index);
    EXPECT_FALSE(call->extra_content);

    auto missing = json::from_text<LLMClientToolCall>(R"({"id":"a","type":"function"})");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "missing field `function`");

    auto full = json::from_text<LLMClientToolCall>(
        R"({"id":"a","type":"function","function":{"name":"f","arguments":"{}"},"index":1,)"
        R"("extra_content":{"google":{"thought_signature":"sig"}}})");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->type_, "function");
    EXPECT_EQ(json::to_json_text(*full),
              R"({"id":"a","type":"function","function":{"name":"f","arguments":"{}"},"index":1,)"
              R"("extra_content":{"google":{"thought_signature":"sig"}}})");
    EXPECT_EQ(json::debug_form(LLMClientToolCallFunction{"f", "{}"}),
              R"(LLMClientToolCallFunction { name: "f", arguments: "{}" })");

    // The unknown member `extra` does not fail the decoding, and the optional members missing at
    // the top level stay empty.
    auto chunk = json::from_text<NativeLLMMessage>(
        R"({"id":"c","object":"chat.completion.chunk","created":1,"model":"m","extra":0,)"
        R"("choices":[{"index":0,"delta":{"content":"x"},"logprobs":null,"finish_reason":null}]})");
    ASSERT_TRUE(chunk) << chunk.error().message;
    EXPECT_FALSE(chunk->usage);
    EXPECT_FALSE(chunk->finish_reason);
    EXPECT_FALSE(chunk->system_fingerprint);

    struct Bad {
        std::string_view text;
        std::string_view error;
    };
    // A required member left out, a repeated key and an array of the wrong length are each refused
    // with their own message; the last shows that an array is read by position and must have 8
    // entries.
    const Bad bad[] = {
        {R"({"id":"c","object":"o","model":"m","choices":[]})", "missing field `created`"},
        {R"({"id":"c","id":"d","object":"o","created":1,"model":"m","choices":[]})", "duplicate field `id`"},
        {R"(["c","o",1])", "invalid length 3, expected struct NativeLLMMessage with 8 elements"},
    };
    for (const auto& b : bad) {
        auto r = json::from_text<NativeLLMMessage>(b.text);
        ASSERT_FALSE(r) << b.text;
        EXPECT_EQ(r.error().message, b.error) << b.text;
    }
    // Read by position: id, object, created and model come first, choices is sixth and
    // finish_reason eighth; null fills the places of optional members between them.
    auto positional = json::from_text<NativeLLMMessage>(R"(["c","o",1,"m",null,[],null,"stop"])");
    ASSERT_TRUE(positional) << positional.error().message;
    EXPECT_EQ(positional->finish_reason, "stop");
}

TEST(ProviderRegistry, RowsBuildUrlsAndHeaders) {
    struct Case {
        std::string_view provider;
        std::string_view base;
        std::string_view models_url;
        std::string_view chat_url;
    };
    const Case cases[] = {
        {"openai", "https://api.example/v1/", "https://api.example/v1/models", "https://api.example/v1/chat/completions"},
        {"deepseek", "https://d.example", "https://d.example/models", "https://d.example/chat/completions"},
        {"anthropic", "https://a.example//", "https://a.example/v1/models", "https://a.example/v1/messages"},
        {"no-such-provider", "https://c.example/", "https://c.example/models", "https://c.example/chat/completions"},
    };
    for (const auto& c : cases) {
        const ProviderEntry& entry = provider_entry(c.provider);
        EXPECT_EQ(entry.models_url(c.base, entry.models_path, std::nullopt), c.models_url) << c.provider;
        EXPECT_EQ(entry.chat_url(c.base, entry.chat_path, std::nullopt), c.chat_url) << c.provider;
    }
    EXPECT_EQ(provider_entry("unknown").name, "custom");
    EXPECT_EQ(provider_names(), (std::vector<std::string_view>{"deepseek", "anthropic", "openrouter", "gemini",
                                                                "openai", "aws", "custom", "xai"}));
    // This row takes the host from the region and ignores the base, which is why the base passed
    // here is not a URL.
    const ProviderEntry& aws = provider_entry("aws");
    EXPECT_EQ(aws.models_url("ignored", aws.models_path, "us-east-1"),
              "https://bedrock.us-east-1.amazonaws.com/foundation-models");

    ProviderRequest request{"GET", "https://x/models", "sk-1", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    auto bearer = provider_entry("xai").headers(request);
    ASSERT_TRUE(bearer);
    EXPECT_EQ(bearer->get("Authorization"), "Bearer sk-1");
    auto anthropic = provider_entry("anthropic").headers(request);
    ASSERT_TRUE(anthropic);
    EXPECT_EQ(anthropic->get("x-api-key"), "sk-1");
    EXPECT_EQ(anthropic->get("anthropic-version"), "2023-06-01");
    EXPECT_EQ(masked_headers_text(*anthropic), R"({"x-api-key": "***", "anthropic-version": "2023-06-01"})");

    // Signing is not available: the row says so instead of sending an unsigned request.
    auto signed_headers = aws.headers(request);
    ASSERT_FALSE(signed_headers);
    EXPECT_NE(signed_headers.error().find("signing"), std::string::npos);

    // A line break in the key would start a new header line, so building the headers has to fail.
    // This alters the shared request and therefore comes last.
    request.api_key = "line\r\nInjected: 1";
    EXPECT_FALSE(provider_entry("openai").headers(request));
}

TEST(ProviderRegistry, ModelListsReadEachProvidersDocument) {
    // Must exist before the table runs, since the last check looks for a parse error logged during
    // it.
    http_test::LogCapture log;
    struct Case {
        std::string_view provider;
        std::string_view body;
        std::vector<std::string> ids;
    };
    // What a document needs differs by row: the second openai body lacks the top-level `object`
    // and gives no ids, while openrouter accepts `data` alone. Gemini names lose their "models/"
    // prefix, and text that is not JSON gives an empty list instead of an error.
    const Case cases[] = {
        {"openai", R"({"object":"list","data":[{"id":"gpt-4o","object":"model"},{"id":"o3"}]})", {"gpt-4o", "o3"}},
        {"openai", R"({"data":[{"id":"gpt-4o"}]})", {}},
        {"custom", "not json", {}},
        {"anthropic", R"({"data":[{"id":"claude-x"}],"has_more":false,"first_id":"claude-x","last_id":"claude-x"})",
         {"claude-x"}},
        {"openrouter", R"({"data":[{"id":"a/b"}]})", {"a/b"}},
        {"gemini", R"({"models":[{"name":"models/gemini-pro"}]})", {"gemini-pro"}},
        {"aws", R"({"modelSummaries":[{"modelId":"anthropic.claude"}]})", {"anthropic.claude"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(provider_entry(c.provider).model_list(c.body), c.ids) << c.provider << " " << c.body;
    EXPECT_NE(log.text().find("Error parsing JSON: "), std::string::npos);
}
