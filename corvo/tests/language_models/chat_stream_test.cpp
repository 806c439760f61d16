#include "support.hpp"

#include "domain/language_models/chat_stream.hpp"
#include "domain/language_models/conversation.hpp"
#include "domain/language_models/deepseek_client.hpp"
#include "domain/language_models/open_router_client.hpp"
#include "domain/language_models/wire_records.hpp"

#include "../http/support.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace bj = boost::json;
using namespace corvo;
using namespace corvo::language_models;
using corvo::language_models_test::describe;
using Strings = std::vector<std::string>;

namespace {

const ChatStreamFlavour open_router{.done_drops_rest = true, .trace_tool_arguments = true};
const ChatStreamFlavour deepseek{};
const ChatStreamFlavour deepseek_reasoning{.show_reasoning = true, .reasoning_model = true};

Strings decode(const std::vector<std::string>& chunks, ChatStreamFlavour flavour) {
    ChatEventDecoder decoder(flavour);
    std::deque<llm::LLMStreamItem> out;
    for (const auto& chunk : chunks) decoder.feed(chunk, out);
    decoder.finish(out);
    return describe(std::vector<llm::LLMStreamItem>(out.begin(), out.end()));
}

std::string sse_data(std::string_view json) { return "data: " + std::string(json) + "\n\n"; }
std::string content(std::string_view text) {
    return sse_data(R"({"choices":[{"delta":{"content":")" + std::string(text) + R"("}}]})");
}

}  // namespace

TEST(ChatEventDecoder, EventsOfOneBody) {
    struct Case {
        std::string name;
        std::vector<std::string> chunks;
        Strings events;
        ChatStreamFlavour flavour = deepseek;
    };
    const std::string tool_head =
        sse_data(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c1","function":{"name":"read","arguments":"{\"path\": \"a"}}]}}]})");
    const std::string tool_tail =
        sse_data(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"bc\"}"}}]}}]})");
    const Case cases[] = {
        {"growing text; an empty delta gives nothing",
         {content("a") + content("b") + content("")}, {"Text(a)", "Text(ab)"}},
        {"a line cut by a chunk boundary waits for the rest",
         {"data: {\"choices\":[{\"delta\":{\"content\":\"He", "llo\"}}]}\n", "\n"}, {"Text(Hello)"}},
        {"the same for OpenRouter", {"data: {\"choices\":[{\"delta\":{\"conte", "nt\":\"Hi\"}}]}\n\n"}, {"Text(Hi)"},
         open_router},
        {"a character cut between chunks", {"data: {\"choices\":[{\"delta\":{\"content\":\"\xE4", "\xB8\xAD\"}}]}\n\n"},
         {"Text(\xE4\xB8\xAD)"}},
        {"the last line without its end is read when the body ends", {content("a"), "data: {\"choices\":[{\"delta\":{\"content\":\"b\"}}]}"},
         {"Text(a)", "Text(ab)"}},
        {"a complete line that is not JSON is skipped", {content("a") + "data: {not json\n\n" + content("b")},
         {"Text(a)", "Text(ab)"}},
        {"OpenRouter skips it too", {content("a") + "data: \xFF\xFE\n\n" + content("b")}, {"Text(a)", "Text(ab)"},
         open_router},
        {"[DONE] drops what came with it (OpenRouter)", {content("a") + "data: [DONE]\n\n" + content("b"), content("c")},
         {"Text(a)", "Text(ac)"}, open_router},
        {"[DONE] is skipped (DeepSeek)", {content("a") + "data: [DONE]\n\n" + content("b")}, {"Text(a)", "Text(ab)"}},
        {"comments, event names and blank lines are ignored", {": keep-alive\n\nevent: x\n" + content("a")},
         {"Text(a)"}},
        {"reasoning with both switches", {sse_data(R"({"choices":[{"delta":{"reasoning_content":"think"}}]})") + content("x")},
         {"Text(Reasoning: think|think)", "Text(x)"}, deepseek_reasoning},
        {"reasoning with a switch off", {sse_data(R"({"choices":[{"delta":{"reasoning_content":"think"}}]})") + content("x")},
         {"Text(x)"}},
        {"a tool call grows piece by piece", {tool_head + tool_tail},
         {R"(ToolCall(c1,read,{"path":"a"},0))", R"(ToolCall(c1,read,{"path":"abc"},0))"}},
        {"a tool-call element without index is ignored",
         {sse_data(R"({"choices":[{"delta":{"tool_calls":[{"id":"x","function":{"name":"f","arguments":"{}"}}]}}]})")}, {}},
        {"arguments before the name are kept",
         {sse_data(R"({"choices":[{"delta":{"tool_calls":[{"index":1,"function":{"arguments":"{\"a\":"}}]}}]})") +
          sse_data(R"({"choices":[{"delta":{"tool_calls":[{"index":1,"function":{"name":"f","arguments":"1}"}}]}}]})")},
         {R"(ToolCall(,f,{"a":1},1))"}},
        {"finish tool_calls empties the calls; an index used again starts afresh",
         {tool_head + sse_data(R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})") + tool_tail},
         {R"(ToolCall(c1,read,{"path":"a"},0))", "Finish"}},
        {"finish stop keeps them",
         {tool_head + sse_data(R"({"choices":[{"delta":{},"finish_reason":"stop"}]})") + tool_tail},
         {R"(ToolCall(c1,read,{"path":"a"},0))", "Finish", R"(ToolCall(c1,read,{"path":"abc"},0))"}},
        {"another finish reason gives nothing", {sse_data(R"({"choices":[{"delta":{},"finish_reason":"length"}]})")}, {}},
        {"usage null counts as zeros; absent gives none",
         {sse_data(R"({"choices":[{"delta":{"content":"a"}}],"usage":null})") +
          sse_data(R"({"choices":[{"delta":{"content":"b"}}],"usage":{"prompt_tokens":3,"completion_tokens":-1,"total_tokens":4294967301}})") +
          content("c")},
         {"Text(a) u=0/0/0", "Text(ab) u=3/0/5", "Text(abc)"}},
        {"no choices or no delta: nothing, not even usage",
         {sse_data(R"({"choices":[],"usage":{"prompt_tokens":1}})") + sse_data(R"({"choices":[{"finish_reason":"stop"}]})")},
         {}},
        {"a body that is one error object", {"{\"error\": {\"message\": \"bad\",", " \"code\": 400}}"},
         {"Error(Error: API error (400): bad)"}},
        {"an error event ends the stream", {content("a") + sse_data(R"({"error":{"message":"overloaded","code":529}})") + content("b")},
         {"Text(a)", "Error(Error: API error (529): overloaded)"}},
        {"a body that is JSON but no error gives nothing", {R"({"choices":[]})"}, {}},
    };
    http_test::LogCapture log;
    for (const auto& c : cases) EXPECT_EQ(decode(c.chunks, c.flavour), c.events) << c.name;
    EXPECT_NE(log.text().find("[ChatStream] skipped an event whose data is not JSON"), std::string::npos);
}

TEST(ChatEventDecoder, ChunkingDoesNotChangeTheEvents) {
    std::string body = content("Hello, ") + content("\xE4\xB8\xAD\xE6\x96\x87") + "\r\n" +
                       sse_data(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c","function":{"name":"f","arguments":"{\"q\":1}"}}]},"finish_reason":"tool_calls"}],"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3}})") +
                       "data: [DONE]\n\n";
    const Strings whole = decode({body}, deepseek);
    ASSERT_EQ(whole, (Strings{"Text(Hello, )", "Text(Hello, \xE4\xB8\xAD\xE6\x96\x87)",
                              R"(ToolCall(c,f,{"q":1},0) u=1/2/3)", "Finish u=1/2/3"}));
    for (std::size_t piece : {1, 2, 3, 5, 7, 64}) {
        std::vector<std::string> chunks;
        for (std::size_t i = 0; i < body.size(); i += piece) chunks.push_back(body.substr(i, piece));
        EXPECT_EQ(decode(chunks, deepseek), whole) << "pieces of " << piece;
        EXPECT_EQ(decode(chunks, open_router), whole) << "pieces of " << piece;
    }
}

TEST(ParseApiError, Table) {
    struct Case {
        std::string_view json;
        std::optional<std::string> text;
    };
    const Case cases[] = {
        {R"({"error":{"message":"bad","code":400}})", "API error (400): bad"},
        {R"({"error":{}})", "API error (0): Unknown API error"},
        {R"({"error":"text"})", "API error (0): Unknown API error"},
        {R"({"error":{"message":"m","code":"429"}})", "API error (0): m"},
        {R"({"error":null})", "API error (0): Unknown API error"},
        {R"({"choices":[]})", std::nullopt},
        {R"([1])", std::nullopt},
    };
    for (const auto& c : cases) {
        auto error = parse_api_error(bj::parse(c.json));
        if (!c.text) {
            EXPECT_FALSE(error) << c.json;
            continue;
        }
        ASSERT_TRUE(error) << c.json;
        ASSERT_TRUE(std::holds_alternative<framework::core::llm_error::OtherError>(*error));
        EXPECT_EQ(std::get<framework::core::llm_error::OtherError>(*error).value, *c.text) << c.json;
        EXPECT_EQ(error->text(), "Error: " + *c.text);
    }
}

TEST(WireRecords, RequestBodiesAreWrittenAsTheExchangeWantsThem) {
    OpenRouterMessage bare{"user", "hi", std::nullopt, std::nullopt, std::nullopt};
    EXPECT_EQ(json::to_json_text(bare), R"({"role":"user","content":"hi"})");
    Payload minimal;
    minimal.model = "m";
    minimal.messages = {bare};
    EXPECT_EQ(json::to_json_text(minimal), R"({"model":"m","messages":[{"role":"user","content":"hi"}]})");
    minimal.temperature = 0.7f;
    minimal.stream = true;
    EXPECT_EQ(json::to_json_text(minimal),
              R"({"model":"m","messages":[{"role":"user","content":"hi"}],"stream":true,"temperature":0.7})");
    ToolCalls call{"c1", FunctionType::function, FunctionCall{"f", "{}"}};
    EXPECT_EQ(json::to_json_text(call), R"({"id":"c1","type":"function","function":{"name":"f","arguments":"{}"}})");
}

TEST(WireRecords, AnswersDecodeStrictly) {
    const std::string head = R"({"id":"r","object":"chat.completion","created":1,"model":"m",)";
    struct Case {
        std::string body;
        std::optional<std::string> error;
    };
    const Case cases[] = {
        {head + R"("choices":[{"index":0,"message":{"role":"assistant","content":"hi","refusal":null},"finish_reason":"stop"}],"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3},"provider":"x"})",
         std::nullopt},
        {head + R"("choices":[],"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3}})", std::nullopt},
        {head + R"("choices":[{"index":0,"message":{"role":"assistant","content":null}}],"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3}})",
         "invalid type: null, expected a string"},
        {head + R"("choices":[]})", "missing field `usage`"},
        {head + R"("choices":[],"usage":{"prompt_tokens":1,"completion_tokens":2}})", "missing field `total_tokens`"},
        {head + R"("choices":[{"index":0,"message":{"role":"assistant","content":"","tool_calls":[{"id":"a","type":"custom","function":{"name":"f","arguments":"{}"}}]}}],"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3}})",
         "unknown variant `custom`, expected `function`"},
    };
    for (const auto& c : cases) {
        auto decoded = json::from_text<ApiResponse>(c.body);
        if (!c.error) {
            EXPECT_TRUE(decoded) << c.body << ": " << decoded.error().message;
            continue;
        }
        ASSERT_FALSE(decoded) << c.body;
        EXPECT_EQ(decoded.error().message, *c.error) << c.body;
    }
    auto no_fingerprint = json::from_text<DeepseekApiResponse>(
        head + R"("choices":[],"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3}})");
    ASSERT_FALSE(no_fingerprint);
    EXPECT_EQ(no_fingerprint.error().message, "missing field `system_fingerprint`");
}

namespace {

std::vector<framework::Message> conversation() {
    framework::ToolCall call;
    call.id = "c1";
    call.function.name = "read";
    call.function.arguments = bj::parse(R"({"path": "a b"})");
    std::vector<framework::Message> messages;
    messages.push_back(framework::Message::system("sys"));
    framework::HumanMessage human;
    human.content = {framework::content_part::Text{"look "}, framework::content_part::Image{"http://img/1.png"}};
    messages.push_back(human);
    messages.push_back(framework::Message::assistant("", std::vector<framework::ToolCall>{call}));
    messages.push_back(framework::Message::assistant("ok", std::vector<framework::ToolCall>{}));
    messages.push_back(framework::ToolMessage{call, bj::value("ok")});
    return messages;
}

}  // namespace

TEST(RequestBuilding, ConversationToolsAndOptions) {
    auto messages = conversation();
    OpenRouterSettings open_router_settings;
    open_router_settings.model = "m";
    open_router_settings.api_key = "k";
    open_router_settings.json_mode = true;
    OpenRouterClient open_router_client(open_router_settings);
    llm::ChatModelOptions options;
    options.tools = std::vector<llm::ChatToolDefinition>{{"own", "own tool", bj::parse(R"({"type":"object"})")}};
    options.max_tokens = 100;
    options.top_p = 0.5f;
    options.tool_choice = llm::tool_choice::Auto{};
    open_router_client.set_options(options);
    EXPECT_EQ(json::to_json_text(open_router_client.build_payload(messages, std::nullopt, false)),
              R"({"model":"m","messages":[{"role":"system","content":"sys"},)"
              R"({"role":"user","content":"look http://img/1.png"},)"
              R"({"role":"assistant","content":"","tool_calls":[{"id":"c1","type":"function","function":{"name":"read","arguments":"{\"path\":\"a b\"}"}}]},)"
              R"({"role":"assistant","content":"ok"},)"
              R"({"role":"tool","content":"\"ok\"","tool_call_id":"c1"}],)"
              R"("max_tokens":100,"top_p":0.5,"response_format":{"type":"json_object"},)"
              R"("tools":[{"type":"function","function":{"name":"own","description":"own tool","parameters":{"type":"object"}}}]})");
    // A call that brings an empty list sends an empty list.
    const std::optional<std::vector<framework::tool::ToolDefinition>> none_offered = std::vector<framework::tool::ToolDefinition>{};
    EXPECT_EQ(open_router_client.build_payload(messages, none_offered, true).tools->size(), 0u);

    options.include_usage = true;
    options.stop = std::vector<std::string>{"END"};
    options.temperature = 0.2f;
    DeepseekSettings deepseek_settings;
    deepseek_settings.api_key = "k";
    DeepseekClient deepseek_client(deepseek_settings, options);
    auto body = build_deepseek_payload(deepseek_client, messages, true, std::nullopt);
    ASSERT_TRUE(body);
    EXPECT_EQ(json::to_json_text(*body),
              R"({"model":"deepseek-chat","messages":[{"role":"system","content":"sys"},)"
              R"({"role":"user","content":"look http://img/1.png"},)"
              R"({"role":"assistant","content":"","tool_calls":[{"id":"c1","type":"function","function":{"name":"read","arguments":"{\"path\":\"a b\"}"}}]},)"
              R"({"role":"assistant","content":"ok","tool_calls":[]},)"
              R"({"role":"tool","content":"\"ok\"","tool_call_id":"c1"}],)"
              R"("temperature":0.2,"max_tokens":100,"stream":true,"stream_options":{"include_usage":true},"stop":["END"],)"
              R"("tools":[{"type":"function","function":{"name":"own","description":"own tool","parameters":{"type":"object"}}}],)"
              R"("tool_choice":"auto"})");
    auto plain = build_deepseek_payload(deepseek_client, std::span(messages).first(1), false, none_offered);
    ASSERT_TRUE(plain);
    EXPECT_EQ(json::to_json_text(*plain),
              R"({"model":"deepseek-chat","messages":[{"role":"system","content":"sys"}],"temperature":0.2,)"
              R"("max_tokens":100,"stop":["END"],"tools":[],"tool_choice":"auto"})");
}
