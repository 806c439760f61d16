/*
 * Checks how streamed provider replies become framework events and how requests and answers map to
 * JSON, without sending anything to a server. The stream tests build server-sent events as text,
 * pass them through the SSE parser and one provider's chunk parser, and let a ChunkEventFolder
 * gather the chunks into events that are compared in their described form. The folder holds the
 * state of one reply, so fold makes a new one for each body. The tests of request bodies compare
 * exact JSON text, so a changed member order or an added null fails them.
 */
#include "support.hpp"

#include "domain/language_models/chat_stream.hpp"
#include "domain/language_models/conversation.hpp"
#include "domain/language_models/deepseek_client.hpp"
#include "domain/language_models/open_router_client.hpp"
#include "domain/language_models/wire_records.hpp"
#include "infrastructure/http/sse.hpp"
#include "infrastructure/llm_client/providers.hpp"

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

using Parse = llm_client::Chunks (*)(std::string_view, std::string_view);

// Pairs a provider's event parser with the switches its folder runs under. The plain and the
// reasoning DeepSeek readings share one parser, so a difference between their results comes from
// the flavour alone.
struct Reading {
    Parse parse;
    ChatStreamFlavour flavour;
};
const Reading open_router{llm_client::openrouter::parse_event, {}};
const Reading deepseek{llm_client::deepseek::parse_event, {}};
const Reading deepseek_reasoning{llm_client::deepseek::parse_event, {.show_reasoning = true, .reasoning_model = true}};

// The body's events through the provider's parser, folded into framework events.
Strings fold(const std::vector<std::string>& chunks, Reading reading) {
    http::SseParser events;
    http::SseEvent event;
    // One folder serves the whole body, because text and tool arguments grow across chunks: "a"
    // and then "b" must come out as "a" and "ab".
    ChunkEventFolder folder(reading.flavour);
    std::deque<llm::LLMStreamItem> out;
    // Takes out every event that is complete so far. It runs after each feed, so a chunk that ends
    // in the middle of an event leaves the rest of that event to a later round.
    auto drain = [&] {
        // An event without a name counts as "message", the default of the SSE standard; the
        // parsers get the name because an event named "error" is read differently.
        while (events.next(event))
            for (auto& chunk : reading.parse(event.event.empty() ? std::string_view("message") : event.event, event.data))
                folder.fold(std::move(chunk), out);
    };
    for (const auto& chunk : chunks) {
        events.feed(chunk);
        drain();
    }
    // The end of the body may release a last event, so the queue is drained once more. The folder
    // is not told about the end, which is why bodies without [DONE] in the table expect no Finish.
    events.finish();
    drain();
    return describe(std::vector<llm::LLMStreamItem>(out.begin(), out.end()));
}

// The blank line ends the event. The JSON must stay on one line, since a line break inside it
// would split the data field.
std::string sse_data(std::string_view json) { return "data: " + std::string(json) + "\n\n"; }
// Wraps the members of one delta in a full chunk envelope. The rest is placed after the choices
// array and inside the outer object, so it has to begin with a comma, as in ,"usage":{...}.
std::string delta(std::string_view members, std::string_view rest = "") {
    return sse_data(R"({"id":"r","object":"chat.completion.chunk","created":1,"model":"m","provider":"p","choices":[{"index":0,"delta":)" +
                    std::string(members) + "}]" + std::string(rest) + "}");
}
// The text goes into the JSON string unescaped, so a quote or backslash in it must already be
// escaped by the caller.
std::string content(std::string_view text) { return delta(R"({"content":")" + std::string(text) + R"("})"); }
const std::string done = "data: [DONE]\n\n";

}  // namespace

TEST(ChunkEventFolder, EventsOfOneReply) {
    struct Case {
        std::string name;
        std::vector<std::string> chunks;
        Strings events;
        // Cases that name no reading go through DeepSeek with both reasoning switches off.
        Reading reading = deepseek;
    };
    // The argument text is cut inside a string value. The first piece, {"path": "a, is not valid
    // JSON yet, but the folder still reports it as {"path":"a"}; with the second piece the joined
    // text is {"path": "abc"} and the same call is reported again.
    const std::string tool_head =
        delta(R"({"tool_calls":[{"index":0,"id":"c1","function":{"name":"read","arguments":"{\"path\": \"a"}}]})");
    const std::string tool_tail = delta(R"({"tool_calls":[{"index":0,"function":{"arguments":"bc\"}"}}]})");
    // Each Text event carries the whole text so far, not the new piece, and shown reasoning does
    // not stay in the answer text that follows it. A tool call is reported only once its name is
    // known: the case with arguments first gives a single event, with an empty id because none was
    // sent. A negative token count reads as 0 while the total is kept, so 3, -1 and 4 become
    // 3/0/4. After an error event the later content "b" gives nothing.
    const Case cases[] = {
        {"growing text; an empty delta gives nothing", {content("a") + content("b") + content("")},
         {"Text(a)", "Text(ab)"}},
        {"the same for OpenRouter", {content("a") + content("b")}, {"Text(a)", "Text(ab)"}, open_router},
        {"an OpenRouter chunk without its envelope members still reads",
         {sse_data(R"({"choices":[{"index":0,"delta":{"content":"Hi"}}]})")}, {"Text(Hi)"}, open_router},
        {"reasoning with both switches", {delta(R"({"reasoning_content":"think"})") + content("x")},
         {"Text(Reasoning: think|think)", "Text(x)"}, deepseek_reasoning},
        {"reasoning with a switch off", {delta(R"({"reasoning_content":"think"})") + content("x")}, {"Text(x)"}},
        {"a tool call grows piece by piece", {tool_head + tool_tail},
         {R"(ToolCall(c1,read,{"path":"a"},0))", R"(ToolCall(c1,read,{"path":"abc"},0))"}},
        {"OpenRouter's too", {tool_head + tool_tail},
         {R"(ToolCall(c1,read,{"path":"a"},0))", R"(ToolCall(c1,read,{"path":"abc"},0))"}, open_router},
        {"a tool-call element without index is ignored",
         {delta(R"({"tool_calls":[{"id":"x","function":{"name":"f","arguments":"{}"}}]})")}, {}},
        {"arguments before the name are kept",
         {delta(R"({"tool_calls":[{"index":1,"function":{"arguments":"{\"a\":"}}]})") +
          delta(R"({"tool_calls":[{"index":1,"function":{"name":"f","arguments":"1}"}}]})")},
         {R"(ToolCall(,f,{"a":1},1))"}},
        {"the end of the reply is one Finish with the usage (DeepSeek: after the usage, then [DONE])",
         {content("a") + delta("{}", R"(,"usage":{"prompt_tokens":3,"completion_tokens":-1,"total_tokens":4})") + done},
         {"Text(a)", "Finish u=3/0/4"}},
        {"OpenRouter's [DONE]",
         {content("a") + delta("{}", R"(,"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3})") + done},
         {"Text(a)", "Finish u=1/2/3"}, open_router},
        {"an error event ends the stream",
         {content("a") + sse_data(R"({"error":{"message":"overloaded","code":529}})") + content("b")},
         {"Text(a)", "Error(Error: overloaded)"}},
        {"OpenRouter's error body keeps its code",
         {content("a") + sse_data(R"({"error":{"message":"overloaded","code":529}})") + content("b")},
         {"Text(a)", "Error(Error: API error (529): overloaded)"}, open_router},
        {"a choice without its index reads",
         {sse_data(R"({"choices":[{"delta":{"content":"a"}}]})") +
          sse_data(R"({"choices":[{"delta":{},"finish_reason":"stop"}]})") + done},
         {"Text(a)", "Finish"}},
        {"an event named error", {"event: error\ndata: gone\n\n" + content("b")}, {"Error(Error: gone)"}},
    };
    http_test::LogCapture log;
    for (const auto& c : cases) EXPECT_EQ(fold(c.chunks, c.reading), c.events) << c.name;
}

TEST(ChunkEventFolder, ChunkingDoesNotChangeTheEvents) {
    // The body has the places where a cut could do harm: characters of three bytes each, a stray
    // CRLF between events that must add no event, escaped quotes in tool arguments, and usage in
    // the same chunk as the tool call.
    std::string body = content("Hello, ") + content("\xE4\xB8\xAD\xE6\x96\x87") + "\r\n" +
                       delta(R"({"tool_calls":[{"index":0,"id":"c","function":{"name":"f","arguments":"{\"q\":1}"}}]})",
                             R"(,"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3})") +
                       done;
    // The uncut body is the reference. It is checked against literal events first, so the loop
    // below cannot pass by comparing one wrong result with another.
    const Strings whole = fold({body}, open_router);
    ASSERT_EQ(whole, (Strings{"Text(Hello, )", "Text(Hello, \xE4\xB8\xAD\xE6\x96\x87)", R"(ToolCall(c,f,{"q":1},0))",
                              "Finish u=1/2/3"}));
    // Pieces of one byte separate CR from LF and cut through each multi-byte character. The last
    // piece may be shorter, as substr stops at the end of the body.
    for (std::size_t piece : {1, 2, 3, 5, 7, 64}) {
        std::vector<std::string> chunks;
        for (std::size_t i = 0; i < body.size(); i += piece) chunks.push_back(body.substr(i, piece));
        EXPECT_EQ(fold(chunks, open_router), whole) << "pieces of " << piece;
        // DeepSeek must agree here because the body has neither reasoning nor an error event, the
        // two places where the readings differ in the table above.
        EXPECT_EQ(fold(chunks, deepseek), whole) << "pieces of " << piece;
    }
}

TEST(ParseApiError, Table) {
    struct Case {
        std::string_view json;
        // Empty means that the body is not an error at all.
        std::optional<std::string> text;
    };
    // The presence of an "error" member decides, whatever its type, so even null counts as an
    // error. The details fall back one by one: a code that is not a number, such as "429" in
    // quotes, becomes 0, and a missing message becomes the unknown-error text.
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
        // std::get throws on the wrong alternative, so the kind is asserted first.
        ASSERT_TRUE(std::holds_alternative<framework::core::llm_error::OtherError>(*error));
        EXPECT_EQ(std::get<framework::core::llm_error::OtherError>(*error).value, *c.text) << c.json;
        EXPECT_EQ(error->text(), "Error: " + *c.text);
    }
}

TEST(WireRecords, RequestBodiesAreWrittenAsTheExchangeWantsThem) {
    // The three empty optionals must be left out of the JSON rather than written as null.
    OpenRouterMessage bare{"user", "hi", std::nullopt, std::nullopt, std::nullopt};
    EXPECT_EQ(json::to_json_text(bare), R"({"role":"user","content":"hi"})");
    Payload minimal;
    minimal.model = "m";
    minimal.messages = {bare};
    EXPECT_EQ(json::to_json_text(minimal), R"({"model":"m","messages":[{"role":"user","content":"hi"}]})");
    // A float has to be written in its short form: 0.7f widened to double would print as about
    // 0.69999999. The expected text also has stream before temperature, so the order comes from
    // the record and not from the assignments.
    minimal.temperature = 0.7f;
    minimal.stream = true;
    EXPECT_EQ(json::to_json_text(minimal),
              R"({"model":"m","messages":[{"role":"user","content":"hi"}],"stream":true,"temperature":0.7})");
    // The arguments are a string that holds JSON, so {} appears in quotes and not as a nested
    // object.
    ToolCalls call{"c1", FunctionType::function, FunctionCall{"f", "{}"}};
    EXPECT_EQ(json::to_json_text(call), R"({"id":"c1","type":"function","function":{"name":"f","arguments":"{}"}})");
}

TEST(WireRecords, AnswersDecodeStrictly) {
    // Ends in a comma and leaves the object open; each case adds the remaining members and the
    // closing brace.
    const std::string head = R"({"id":"r","object":"chat.completion","created":1,"model":"m",)";
    struct Case {
        std::string body;
        std::optional<std::string> error;
    };
    // Members such as "refusal" and "provider" do not stop the decoding, but a null content, a
    // missing usage or total, and a tool type other than "function" each fail with a message that
    // names the problem.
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
    // The same body decodes as an ApiResponse in the table above; the DeepSeek record also insists
    // on the fingerprint.
    auto no_fingerprint = json::from_text<DeepseekApiResponse>(
        head + R"("choices":[],"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3}})");
    ASSERT_FALSE(no_fingerprint);
    EXPECT_EQ(no_fingerprint.error().message, "missing field `system_fingerprint`");
}

namespace {

// One message for each shape that the payload builders must convert, including an assistant
// message whose list of calls is present but empty.
std::vector<framework::Message> conversation() {
    framework::ToolCall call;
    call.id = "c1";
    call.function.name = "read";
    // The space after the colon is lost when the parsed value is written out again, so the
    // payloads contain {"path":"a b"}.
    call.function.arguments = bj::parse(R"({"path": "a b"})");
    std::vector<framework::Message> messages;
    messages.push_back(framework::Message::system("sys"));
    framework::HumanMessage human;
    human.content = {framework::content_part::Text{"look "}, framework::content_part::Image{"http://img/1.png"}};
    messages.push_back(human);
    messages.push_back(framework::Message::assistant("", std::vector<framework::ToolCall>{call}));
    messages.push_back(framework::Message::assistant("ok", std::vector<framework::ToolCall>{}));
    // The result is a JSON value and is sent as JSON text, so the string ok arrives with its own
    // quotes.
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
    // No tools come with this call, so the client's own tool is sent. The empty call list of the
    // fourth message is left out here, while the DeepSeek body below writes it as [].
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

    // Asks for stream_options, which appear only when the request streams: the first DeepSeek body
    // has them and the second, built from the same options, does not.
    options.include_usage = true;
    options.stop = std::vector<std::string>{"END"};
    options.temperature = 0.2f;
    DeepseekSettings deepseek_settings;
    deepseek_settings.api_key = "k";
    DeepseekClient deepseek_client(deepseek_settings, options);
    // The stream flag comes before the tools here, the reverse of build_payload.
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
    // Only the system message is passed, as a view into messages. The empty tool list replaces the
    // client's own tool and is written as [], and tool_choice is still sent.
    auto plain = build_deepseek_payload(deepseek_client, std::span(messages).first(1), false, none_offered);
    ASSERT_TRUE(plain);
    EXPECT_EQ(json::to_json_text(*plain),
              R"({"model":"deepseek-chat","messages":[{"role":"system","content":"sys"}],"temperature":0.2,)"
              R"("max_tokens":100,"stop":["END"],"tools":[],"tool_choice":"auto"})");
}
