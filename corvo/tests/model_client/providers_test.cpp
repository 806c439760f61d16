// Each provider's request body, headers, stream events and model list, and the tool conversion.

#include "infrastructure/llm_client/provider.hpp"
#include "infrastructure/llm_client/providers.hpp"
#include "infrastructure/llm_client/tool_conversion.hpp"
#include "model_client/support.hpp"
#include "http/support.hpp"

#include "corvo/base/json_text.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

namespace corvo::model_client_test {
namespace {

using namespace llm_client;

// Checks each provider's translation in both directions by calling its functions directly with
// text and comparing the result. Requests built by the helpers go through body_of, which looks up
// the provider's table entry and writes the body; most bodies are compared as whole strings, so
// member order counts as well as content. Stream events are table rows run by check, which
// compares the fields a chunk really sets and also what was logged. Model lists, tool conversion
// and headers are checked the same way, from input text to exact output.
LLMClientRequest request(std::string provider, std::string model, std::vector<LLMClientMessage> messages) {
    LLMClientRequest r;
    r.provider = std::move(provider);
    r.model.model = std::move(model);
    r.model.messages = std::move(messages);
    r.model.stream = true;
    return r;
}

// Goes through the provider table, so an unknown provider name builds the custom body. A request
// that leaves multimodal unset counts as multimodal.
std::string body_of(const LLMClientRequest& r, bool use_max = false) {
    const ProviderEntry& e = get_provider(r.provider);
    return write_request_body(e.build_body(r, r.multimodal.value_or(true), use_max));
}

// The value is a parameter so that a case can pass something other than a JSON true and check that
// it does not switch the feature on.
bj::object pass_back(bj::value v = true) { return bj::object{{"pass_back_reasoning", v}}; }

// No calls and an empty list of calls are different inputs here; a Gemini case below checks that
// the empty list is left out of the body.
LLMClientMessage assistant(std::optional<LLMClientMessageExtraInfo> info,
                           std::optional<std::vector<LLMClientToolcallItem>> calls = std::nullopt) {
    auto m = message("assistant", std::string("a"));
    m.extra_info = std::move(info);
    m.tool_calls = std::move(calls);
    return m;
}

// Names match exactly, including case: "AWS" is not "aws" and falls back to custom, as does an
// unknown name.
TEST(ModelClientProviders, TableAndUrls) {
    EXPECT_EQ(get_provider("AWS").name, "custom");
    EXPECT_EQ(get_provider("acme").name, "custom");
    // The same address twice shows that a lookup returns a reference to one lasting entry, which
    // is why callers may hold on to it.
    EXPECT_EQ(&get_provider("xai"), &get_provider("xai"));
    const auto& openai = get_provider("openai");
    // All trailing slashes of the base go before the path is added, so three of them still give a
    // single one. An empty base leaves the bare path.
    EXPECT_EQ(openai.chat_url("http://h///", *openai.chat_path, "m", std::nullopt), "http://h/chat/completions");
    EXPECT_EQ(openai.chat_url("", *openai.chat_path, "m", std::nullopt), "/chat/completions");
    const auto& anthropic = get_provider("anthropic");
    EXPECT_EQ(anthropic.chat_url("http://h/", *anthropic.chat_path, "m", std::nullopt), "http://h/v1/messages");
    EXPECT_EQ(anthropic.models_url("http://h//", anthropic.models_path, std::nullopt), "http://h/v1/models");
    const auto& aws = get_provider("aws");
    // This entry has neither a chat path nor an event parser, so code that walks the table has to
    // test both before using them.
    EXPECT_FALSE(aws.chat_path);
    EXPECT_FALSE(aws.parse_event);
    // The base URL plays no part in this address; the region alone picks the host.
    EXPECT_EQ(aws.models_url("http://ignored", aws.models_path, "us-east-1"),
              "https://bedrock.us-east-1.amazonaws.com/foundation-models");
}

TEST(ModelClientProviders, OpenAICompatibleBodies) {
    auto r = request("openai", "gpt", {message("system", std::string("s")), message("user", std::string("u"))});
    r.model.max_tokens = 1000;
    // The name of the token limit depends on the provider: openai writes max_completion_tokens and
    // custom writes max_tokens, both with use_max false.
    EXPECT_EQ(body_of(r), R"({"model":"gpt","messages":[{"role":"system","content":"s"},{"role":"user","content":"u"}],)"
                          R"("stream":true,"max_completion_tokens":1000})");
    r.provider = "custom";
    EXPECT_EQ(body_of(r, false), R"({"model":"gpt","messages":[{"role":"system","content":"s"},{"role":"user","content":"u"}],)"
                                 R"("stream":true,"max_tokens":1000})");
    r.model.max_tokens.reset();
    // Values that are set but empty are left out like unset ones: neither the empty tool list nor
    // the empty tool_call_id below reaches the body, while the name does.
    r.model.tools = std::vector<LLMClientTool>{};
    r.model.messages = {message("tool", std::string("r"))};
    r.model.messages[0].tool_call_id = "";
    r.model.messages[0].name = "n";
    EXPECT_EQ(body_of(r), R"({"model":"gpt","messages":[{"role":"tool","content":"r","name":"n"}],"stream":true})");

    // Content is either plain text or a list of blocks, and std::get<1> picks the list. The cache
    // mark must come out on the image block itself, next to image_url, not on the message.
    auto blocks = message("user", std::vector{text_block("t"), image_block("data:image/png;base64,AA")});
    std::get<1>(blocks.content)[1].cache_control = CacheControl{"ephemeral"};
    r.model.messages = {blocks};
    r.multimodal = false;  // images stay all the same
    EXPECT_EQ(body_of(r), R"({"model":"gpt","messages":[{"role":"user","content":[{"type":"text","text":"t"},)"
                          R"({"type":"image_url","image_url":{"url":"data:image/png;base64,AA"},"cache_control":{"type":"ephemeral"}}]}],"stream":true})");

    // Pass-back: the stored reasoning goes back only under this provider's key.
    auto pb = request("openai", "x-deepseek-chat-v3",
                      {message("user", std::string("u")), assistant(std::nullopt),
                       assistant(LLMClientMessageExtraInfo{"deepseek//m", 1, "no"}),
                       assistant(LLMClientMessageExtraInfo{"openai//m", 1, "yes"}, std::vector{tool_call("c1")})});
    // With this on, each assistant message gets reasoning_content, blank when there is nothing of
    // its own to send, and the user message gets none.
    pb.model.extra_config = pass_back();
    // Only the part of the stored key before "//" is compared here: "openai//m" gives back "yes"
    // although the request's model is x-deepseek-chat-v3, while "deepseek//m" gives a blank.
    EXPECT_EQ(body_of(pb),
              R"({"model":"x-deepseek-chat-v3","messages":[{"role":"user","content":"u"},)"
              R"({"role":"assistant","content":"a","reasoning_content":""},)"
              R"({"role":"assistant","content":"a","reasoning_content":""},)"
              R"({"role":"assistant","content":"a","reasoning_content":"yes","tool_calls":[{"index":0,"id":"c1","type":"function","function":{"name":"f","arguments":"{}"}}]}],)"
              R"("stream":true,"thinking":{"type":"enabled"}})");
    // The thinking member depends on the model name as well as on the pass-back setting:
    // x-deepseek-chat-v3 gets it and deepseek-reasoner does not.
    pb.model.model = "deepseek-reasoner";
    EXPECT_EQ(body_of(pb).find("thinking"), std::string::npos);
    // The string "true" is not the boolean true, so pass-back stays off and the reasoning field
    // disappears altogether.
    pb.model.extra_config = pass_back("true");
    EXPECT_EQ(body_of(pb).find("reasoning_content"), std::string::npos);
}

TEST(ModelClientProviders, DeepSeekGeminiAndOpenRouterBodies) {
    // The image is placed first to show that dropping it leaves no stray separator: the remaining
    // text blocks join as "A", a newline, "B".
    auto ds = request("deepseek", "deepseek-chat",
                      {message("user", std::vector{image_block("data:x"), text_block("A"), text_block("B")}),
                       assistant(LLMClientMessageExtraInfo{"openrouter//deepseek-chat", 1, "r"}),
                       assistant(LLMClientMessageExtraInfo{"deepseek//deepseek-chat", 1, "mine"})});
    ds.model.extra_config = pass_back();
    ds.model.user = "u1";
    ds.model.max_tokens = 5;
    // The user id is left out of this body, and the limit stays max_tokens even with use_max true.
    // Reasoning stored under openrouter is not sent although the model name after "//" is the
    // same.
    EXPECT_EQ(body_of(ds, true), R"({"model":"deepseek-chat","messages":[{"role":"user","content":"A\nB"},)"
                                 R"({"role":"assistant","content":"a","reasoning_content":""},)"
                                 R"({"role":"assistant","content":"a","reasoning_content":"mine"}],)"
                                 R"("stream":true,"max_tokens":5,"thinking":{"type":"enabled"}})");

    // The middle that all the expected tool calls share. Only the id before it and the optional
    // signature after it vary.
    const std::string sig_call = R"("type":"function","function":{"name":"f","arguments":"{}"})";
    // Pass-back is not configured for this request, so the signatures expected below do not depend
    // on it.
    auto gm = request("gemini", "g1",
                      {assistant(std::nullopt, std::vector{tool_call("c1"), tool_call("c2"), tool_call("c3")}),
                       assistant(LLMClientMessageExtraInfo{"gemini//other", 1, "x"}, std::vector{tool_call("c4")}),
                       assistant(LLMClientMessageExtraInfo{"gemini//g1", 1, "stored"}, std::vector{tool_call("c5")}),
                       assistant(std::nullopt, std::vector<LLMClientToolcallItem>{})});
    // Only the first call of a message carries a signature: c1 has one, c2 and c3 do not. The
    // stored text is used only when provider and model both match, so "gemini//g1" gives "stored"
    // and "gemini//other" gives the placeholder. The last message had an empty call list and comes
    // out with no tool_calls member.
    EXPECT_EQ(body_of(gm),
              R"({"model":"g1","messages":[{"role":"assistant","content":"a","tool_calls":[)"
              R"({"index":0,"id":"c1",)" + sig_call + R"(,"extra_content":{"google":{"thought_signature":"skip_thought_signature_validator"}}},)"
              R"({"index":0,"id":"c2",)" + sig_call + R"(},{"index":0,"id":"c3",)" + sig_call + R"(}]},)"
              R"({"role":"assistant","content":"a","tool_calls":[{"index":0,"id":"c4",)" + sig_call +
                  R"(,"extra_content":{"google":{"thought_signature":"skip_thought_signature_validator"}}}]},)"
              R"({"role":"assistant","content":"a","tool_calls":[{"index":0,"id":"c5",)" + sig_call +
                  R"(,"extra_content":{"google":{"thought_signature":"stored"}}}]},)"
              R"({"role":"assistant","content":"a"}],"stream":true})");

    // The model name has a slash of its own, so the double slash is what separates the provider
    // from the model.
    const std::string key = "openrouter//google/gemini-2";
    // Entries differ only in their id, so a comparison shows which ids were kept or rewritten.
    auto details = [](std::string id) {
        return R"({"type":"reasoning.encrypted","data":"d","id":")" + id + R"(","format":"google-gemini-v1","index":0})";
    };
    // Three assistant messages cover three states: nothing stored, stored details whose ids match
    // none of the calls, and stored details of which one matches.
    auto orq = request("openrouter", "google/gemini-2",
                       {message("user", std::string("u")),
                        assistant(std::nullopt, std::vector{tool_call("c1"), tool_call("c2")}),
                        assistant(LLMClientMessageExtraInfo{key, 1, "[" + details("c9") + "," + details("c8") + "]"},
                                  std::vector{tool_call("c1")}),
                        assistant(LLMClientMessageExtraInfo{key, 1, "[" + details("c1") + "," + details("c8") + "]"},
                                  std::vector{tool_call("c1")})});
    orq.model.extra_config = pass_back();
    orq.model.user = "u1";
    auto body = bj::parse(body_of(orq)).as_object();
    const auto& msgs = body.at("messages").as_array();
    EXPECT_FALSE(msgs[0].as_object().contains("reasoning"));
    EXPECT_EQ(msgs[1].at("reasoning"), "");
    // With nothing stored, one placeholder entry is made up and tied to the first call, c1; c2
    // gets none.
    EXPECT_EQ(json::to_text(msgs[1].at("reasoning_details")),
              R"([{"type":"reasoning.encrypted","data":"skip_thought_signature_validator","id":"c1","format":"google-gemini-v1","index":0}])");
    // The stored ids were c9 and c8, and the message's call is c1. A single entry is left, with
    // the stored data and its id changed to c1.
    EXPECT_EQ(json::to_text(msgs[2].at("reasoning_details")), "[" + details("c1") + "]");
    // One stored id matches the call, so the list goes back whole, including c8, which belongs to
    // no call in this message.
    EXPECT_EQ(json::to_text(msgs[3].at("reasoning_details")), "[" + details("c1") + "," + details("c8") + "]");
    // This body asks for usage and keeps the user id, which the DeepSeek body above leaves out.
    EXPECT_EQ(json::to_text(body.at("usage")), R"({"include":true})");
    EXPECT_EQ(body.at("user"), "u1");
    EXPECT_FALSE(body.contains("reasoning"));
    // The effort setting depends on the model name, and the match is on lower case:
    // "vendor/deepseek-r1" gets it, "vendor/DeepSeek-r1" does not.
    orq.model.model = "vendor/deepseek-r1";
    EXPECT_EQ(json::to_text(bj::parse(body_of(orq)).at("reasoning")), R"({"effort":"medium"})");
    orq.model.model = "vendor/DeepSeek-r1";
    EXPECT_FALSE(bj::parse(body_of(orq)).as_object().contains("reasoning"));
}

TEST(ModelClientProviders, AnthropicBodyAndHeaders) {
    // Two blocks with the mark on the second only, to show that the joined system text still
    // carries a mark found on one of its parts.
    auto sys = message("system", std::vector{text_block("one"), text_block("two")});
    std::get<1>(sys.content)[1].cache_control = CacheControl{"ephemeral"};
    // Two system messages are given and the later one wins: "first" appears nowhere in the body.
    // System text moves out of the message list into a member of its own.
    auto r = request("anthropic", "claude",
                     {message("system", std::string("first")), sys, message("user", std::string("")),
                      message("user", std::vector{image_block("data:image/png;base64,QUJD"), image_block("http://x"),
                                                  image_block("data:image/png,raw")}),
                      message("assistant", std::string("")), message("tool", std::string("dropped")),
                      message("tool", std::vector{text_block("r1"), text_block("r2")}), message("critic", std::string("c"))});
    // The index counts through the list above, where 4 is the assistant message and 6 the tool
    // message with blocks. Inserting a message there means changing both numbers.
    r.model.messages[4].tool_calls =
        std::vector{tool_call("t1", "f", R"({"a":1})"), tool_call("t2", "g", "not json"), tool_call("t3", "h", "")};
    r.model.messages[6].tool_call_id = "t1";
    // Arguments that parse become a JSON object; "not json" and the empty string stay strings. A
    // tool result is sent as a user message with its text blocks joined by a newline, and the
    // unknown role "critic" becomes user too. The assistant's empty text adds no block beside its
    // tool calls.
    EXPECT_EQ(body_of(r),
              R"({"model":"claude","messages":[{"role":"user","content":""},)"
              R"({"role":"user","content":[{"type":"image","source":{"type":"base64","media_type":"image/png","data":"QUJD"}},)"
              R"({"type":"image","source":{"type":"base64","media_type":"","data":""}},)"
              R"({"type":"image","source":{"type":"base64","media_type":"","data":""}}]},)"
              R"({"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"f","input":{"a":1}},)"
              R"({"type":"tool_use","id":"t2","name":"g","input":"not json"},{"type":"tool_use","id":"t3","name":"h","input":""}]},)"
              R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"r1\nr2"}]},)"
              R"({"role":"user","content":"c"}],"stream":true,)"
              R"("system":[{"type":"text","text":"one\ntwo","cache_control":{"type":"ephemeral"}}]})");
    // Non-empty user text is wrapped in a text block, while the empty text above stayed a plain
    // string. A system message given as plain text stays a string, since it has no mark to carry.
    auto simple = request("anthropic", "claude", {message("system", std::string("s")), message("user", std::string("hi"))});
    EXPECT_EQ(body_of(simple),
              R"({"model":"claude","messages":[{"role":"user","content":[{"type":"text","text":"hi"}]}],"stream":true,"system":"s"})");

    HeaderContext ctx;
    ctx.api_key = "k";
    ctx.secret_key = "s";
    ctx.auth_type = 1;
    // The secret and the auth type are set to show that they change nothing here: exactly two
    // headers come out, in this order.
    auto headers = anthropic::request_headers(ctx);
    ASSERT_EQ(headers.size(), 2u);
    EXPECT_EQ(headers.entries()[0], (http::HeaderMap::Entry{"x-api-key", "k"}));
    EXPECT_EQ(headers.entries()[1], (http::HeaderMap::Entry{"anthropic-version", "2023-06-01"}));
}

// Parse-event tables: each row is an event and the chunks it gives, written as JSON.
struct EventCase {
    const char* what;
    // The arguments are the event name and then its data, the order in which check passes them.
    // Both are string views, so swapping them would still compile.
    Chunks (*parse)(std::string_view, std::string_view);
    std::string name;
    std::string data;
    std::vector<std::string> chunks;  // the non-blank fields of each chunk
    std::string log = {};             // a part of the log, when one is written
};

// Keeps the expected rows short. A field set to an empty string still shows if a blank chunk does
// not have it so, which is how the rows tell an empty reasoning_content from an absent one. A
// result of "{}" means one blank chunk, not an empty list.
std::string shown(const LLMClientResponse& c) {
    // Only the fields that differ from a blank chunk.
    auto v = json::encode(c).as_object();
    auto blank = json::encode(LLMClientResponse{}).as_object();
    bj::object out;
    for (const auto& kv : v)
        if (!blank.contains(kv.key()) || blank.at(kv.key()) != kv.value()) out[kv.key()] = kv.value();
    return json::to_text(out);
}

// The lists are compared whole, so the number and order of the chunks matter. A row without log
// text demands silence: anything logged by the parser fails it.
void check(const EventCase& c) {
    // Has to exist before the parser runs, or messages written during parsing would be missed.
    http_test::LogCapture log;
    auto chunks = c.parse(c.name, c.data);
    std::vector<std::string> got;
    for (const auto& ch : chunks) got.push_back(shown(ch));
    EXPECT_EQ(got, c.chunks) << c.what;
    if (!c.log.empty()) EXPECT_NE(log.text().find(c.log), std::string::npos) << c.what << ": " << log.text();
    else EXPECT_EQ(log.text(), "") << c.what;
}

// Left open after a comma on purpose: a row adds its choices and the closing brace.
const std::string oa_head = R"({"id":"i","object":"o","created":1,"model":"m",)";

// A provider error reaches the caller as one error chunk with code 985, whose text is the message
// if there is one, the plain string, or else the error object as JSON. An event named "error"
// passes its data on unparsed and, unlike the others, sets no response_type.
TEST(ModelClientProviders, OpenAICompatibleAndDeepSeekEvents) {
    // The "everything" row fixes the order for one event: content, reasoning, tool calls,
    // signature, usage, stop. Its prompt count of -5 is not carried over, so that field stays
    // blank while the total stays 3. A finish_reason of "stop" becomes "DONE", "length" is kept,
    // and an empty one does not end the stream. DeepSeek ends the stream on usage alone, and gives
    // no chunk for the empty reasoning_content or for a field named reasoning.
    const EventCase cases[] = {
        {"done", openai::parse_event, "message", "[DONE]", {R"({"stop_reason":"[DONE]"})"}},
        // A chunk that does not read fails the call with the decoder's text.
        {"not a chunk", openai::parse_event, "message", "{}",
         {R"({"event_name":"error","code":985,"response_type":"error","error":"Error parsing JSON: missing field `choices`"})"},
         "Error parsing JSON: missing field `choices`"},
        // Members nothing reads may be absent.
        {"bare chunk", openai::parse_event, "message", R"({"choices":[{"index":0,"delta":{"content":"c"}}]})",
         {R"({"event_name":"message","chat_completion":"c"})"}},
        {"error body", openai::parse_event, "message", R"({"error":{"message":"Incorrect API key","code":"invalid_api_key"}})",
         {R"({"event_name":"error","code":985,"response_type":"error","error":"Incorrect API key"})"}},
        {"error text", openai::parse_event, "message", R"({"error":"overloaded"})",
         {R"({"event_name":"error","code":985,"response_type":"error","error":"overloaded"})"}},
        {"error without message", openai::parse_event, "message", R"({"error":{"code":500}})",
         {R"({"event_name":"error","code":985,"response_type":"error","error":"{\"code\":500}"})"}},
        {"error event", openai::parse_event, "error", "not json",
         {R"({"event_name":"error","code":985,"error":"not json"})"}},
        {"ping", openai::parse_event, "ping", "x", {"{}"}},
        {"empty content", openai::parse_event, "message", oa_head + R"("choices":[{"index":0,"delta":{"content":""}}]})",
         {R"({"event_name":"message","model":"m"})"}},
        {"everything", openai::parse_event, "message",
         oa_head + R"("choices":[{"index":0,"delta":{"content":"c","reasoning_content":"","tool_calls":[)"
                   R"({"index":0,"function":{"arguments":"{"},"extra_content":{"google":{"thought_signature":"S"}}}]},)"
                   R"("finish_reason":"stop"}],"usage":{"prompt_tokens":-5,"completion_tokens":2,"total_tokens":3}})",
         {R"({"event_name":"message","chat_completion":"c","model":"m"})",
          R"({"event_name":"message","reasoning_content":"","model":"m"})",
          R"({"event_name":"message","model":"m","tool_calls":[{"function":{"arguments":"{"},"index":0,"extra_content":{"google":{"thought_signature":"S"}}}]})",
          R"({"event_name":"message","model":"m","extra_info":{"model":"gemini//m","version":1,"content":"S"}})",
          R"({"event_name":"token_usage","model":"m","completion_tokens":2,"total_tokens":3})",
          R"({"stop_reason":"DONE"})"}},
        {"cut at the output limit", openai::parse_event, "message",
         oa_head + R"("choices":[{"index":0,"delta":{},"finish_reason":"length"}]})", {R"({"stop_reason":"length"})"}},
        {"empty finish", openai::parse_event, "message",
         oa_head + R"("choices":[{"index":0,"delta":{},"finish_reason":""}]})", {R"({"event_name":"message","model":"m"})"}},
        {"deepseek usage", deepseek::parse_event, "message",
         oa_head + R"("choices":[{"index":0,"delta":{"content":"c","reasoning_content":"","reasoning":"r"}}],)"
                   R"("usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3}})",
         {R"({"event_name":"message","chat_completion":"c","model":"m"})",
          R"({"event_name":"token_usage","model":"m","prompt_tokens":1,"completion_tokens":2,"total_tokens":3})",
          R"({"stop_reason":"DONE"})"}},
        {"deepseek reasoning only as reasoning", deepseek::parse_event, "message",
         oa_head + R"("choices":[{"index":0,"delta":{"reasoning":"r"}}]})", {R"({"event_name":"message","model":"m"})"}},
        {"deepseek bad", deepseek::parse_event, "message", "nope",
         {R"({"event_name":"error","code":985,"response_type":"error","error":"Error parsing JSON: syntax error at offset 0"})"},
         "Error parsing JSON: "},
    };
    // Each row gets a fresh log capture inside check, so a message from one row cannot satisfy or
    // spoil the next.
    for (const auto& c : cases) check(c);
}

// Unreadable events are treated more mildly here than in the OpenAI rows: they give a blank chunk
// and a log line, not an error chunk.
TEST(ModelClientProviders, OpenRouterAndAnthropicEvents) {
    // Has a provider member that the OpenAI head lacks, and is left open in the same way.
    const std::string or_head = R"({"id":"i","provider":"p","model":"m","object":"o",)";
    // Tool calls number from zero while content blocks are counted one higher: block 3 becomes
    // call 2, block 2 becomes call 1, and a missing index gives 0. Anthropic's prompt count adds
    // the cache figures, 10 + 5 + 20 = 35, and 7 output tokens make the total 42; sums too large
    // for a signed 32-bit value stop at 2147483647. For OpenRouter a finish_reason does not end
    // the stream, only "[DONE]" does.
    const EventCase cases[] = {
        {"or done", openrouter::parse_event, "message", "[DONE]", {R"({"stop_reason":"[DONE]"})"}},
        {"or error body", openrouter::parse_event, "message", R"({"error":{"code":429,"message":"slow"}})",
         {R"({"event_name":"error","code":985,"response_type":"error","error":"{\"error\":{\"code\":429,\"message\":\"slow\"}}"})"},
         "[LLM Client][MessageParser] Error parsing message: "},
        {"or unreadable", openrouter::parse_event, "message", "x", {"{}"},
         "[LLM Client][MessageParser] Error parsing error failed: "},
        {"or error in event", openrouter::parse_event, "message",
         or_head + R"("choices":[{"index":0,"delta":{"content":"c"}}],"error":{"code":1,"message":"bad"}})",
         {R"({"event_name":"error","code":985,"response_type":"error","error":"bad"})"}},
        {"or deltas", openrouter::parse_event, "message",
         or_head + R"("choices":[{"index":0,"delta":{"content":"","reasoning":"","reasoning_details":[]}}],)"
                   R"("usage":{"prompt_tokens":-5,"completion_tokens":1,"total_tokens":1}})",
         {R"({"event_name":"message","reasoning_content":"","model":"m"})",
          R"({"event_name":"message","model":"m","extra_info":{"model":"openrouter//m","version":1,"content":"[]"}})",
          R"({"event_name":"token_usage","model":"m","completion_tokens":1,"total_tokens":1})"}},
        {"or finish only", openrouter::parse_event, "message",
         or_head + R"("choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})", {R"({"event_name":"message","model":"m"})"}},
        {"an text", anthropic::parse_event, "content_block_delta", R"({"type":"t","index":0,"delta":{"type":"text_delta"}})",
         {R"({"event_name":"content_block_delta"})"}},
        {"an args", anthropic::parse_event, "content_block_delta",
         R"({"type":"t","index":3,"delta":{"type":"input_json_delta","partial_json":""}})",
         {R"({"event_name":"content_block_delta","tool_calls":[{"function":{"arguments":""},"index":2}]})"}},
        {"an thinking", anthropic::parse_event, "content_block_delta",
         R"({"type":"t","index":0,"delta":{"type":"thinking_delta","thinking":""}})",
         {R"({"event_name":"content_block_delta","reasoning_content":""})"}},
        {"an signature", anthropic::parse_event, "content_block_delta",
         R"({"type":"t","index":0,"delta":{"type":"signature_delta","signature":"x"}})", {"{}"}},
        {"an unknown delta", anthropic::parse_event, "content_block_delta",
         R"({"type":"t","index":0,"delta":{"type":"citations_delta"}})", {"{}"}, "Unknown delta type received: citations_delta"},
        {"an bad delta", anthropic::parse_event, "content_block_delta", "{", {"{}"},
         "Error parsing content_block_delta JSON: "},
        {"an tool start", anthropic::parse_event, "content_block_start",
         R"({"index":2,"content_block":{"type":"tool_use","id":"t","name":"f","input":{}}})",
         {R"({"event_name":"content_block_start","tool_calls":[{"id":"t","type":"function","function":{"name":"f","arguments":""},"index":1}]})"}},
        {"an tool start no index", anthropic::parse_event, "content_block_start",
         R"({"content_block":{"type":"tool_use","id":5}})",
         {R"({"event_name":"content_block_start","tool_calls":[{"type":"function","function":{"arguments":""},"index":0}]})"}},
        {"an text start", anthropic::parse_event, "content_block_start", R"({"index":0,"content_block":{"type":"text"}})",
         {"{}"}, R"(Unknown content block type: Some("text"))"},
        {"an typeless start", anthropic::parse_event, "content_block_start", R"({"index":0,"content_block":{}})", {"{}"},
         "Unknown content block type: None"},
        {"an start without block", anthropic::parse_event, "content_block_start", R"({"index":0})", {"{}"}},
        {"an usage", anthropic::parse_event, "message_delta",
         R"({"type":"message_delta","usage":{"input_tokens":10,"cache_creation_input_tokens":5,"cache_read_input_tokens":20,"output_tokens":7}})",
         {R"({"event_name":"token_usage","prompt_tokens":35,"completion_tokens":7,"total_tokens":42})"}},
        {"an usage saturates", anthropic::parse_event, "message_delta",
         R"({"type":"message_delta","usage":{"input_tokens":4294967295,"cache_creation_input_tokens":4294967295,"cache_read_input_tokens":4294967295,"output_tokens":4294967295}})",
         {R"({"event_name":"token_usage","prompt_tokens":2147483647,"completion_tokens":2147483647,"total_tokens":2147483647})"}},
        {"an null usage", anthropic::parse_event, "message_delta", R"({"type":"message_delta","usage":null})", {"{}"}},
        {"an delta without type", anthropic::parse_event, "message_delta", R"({"usage":{}})", {"{}"},
         "Unable to parse message delta"},
        {"an stop", anthropic::parse_event, "message_stop", " {\"type\":\"message_stop\"} ",
         {R"({"event_name":"message_stop","stop_reason":" {\"type\":\"message_stop\"} "})"}},
        {"an ping", anthropic::parse_event, "ping", "{}", {"{}"}, "Unknown Anthropic event type: ping"},
    };
    for (const auto& c : cases) check(c);
}

// A list that does not parse comes back empty and is logged, it does not throw. An empty result is
// therefore ambiguous by itself, and the log is what separates a provider with no models from a
// bad reply.
TEST(ModelClientProviders, ModelLists) {
    // The required members differ by provider: a missing owned_by rejects the openai list, a null
    // last_id the anthropic one, and a missing name the openrouter one. Gemini ids keep what
    // follows the last slash, so "models/a/b" gives "b". An aws entry without modelId stays in the
    // list as an empty string, but a null modelSummaries is an error.
    struct Case {
        const char* what;
        std::vector<std::string> (*list)(std::string_view);
        std::string body;
        std::vector<std::string> ids;
        bool logged;
    } cases[] = {
        {"openai", openai::list_models, R"({"object":"list","data":[{"id":"a","object":"model","owned_by":"o"}]})", {"a"}, false},
        {"openai empty", openai::list_models, R"({"object":"list","data":[]})", {}, false},
        {"openai without owner", openai::list_models, R"({"object":"list","data":[{"id":"a","object":"model"}]})", {}, true},
        {"anthropic", anthropic::list_models,
         R"({"data":[{"type":"model","id":"c","display_name":"C","created_at":"t"}],"has_more":true,"first_id":"c","last_id":"c"})",
         {"c"}, false},
        {"anthropic null last", anthropic::list_models, R"({"data":[],"has_more":false,"first_id":"c","last_id":null})", {}, true},
        {"openrouter", openrouter::list_models, R"({"data":[{"id":"x/y","name":"Y"}]})", {"x/y"}, false},
        {"openrouter without name", openrouter::list_models, R"({"data":[{"id":"x/y"}]})", {}, true},
        {"gemini", gemini::list_models, R"({"data":[{"id":"models/g"},{"id":"g2"},{"id":"models/a/b"}]})",
         {"g", "g2", "b"}, false},
        {"gemini without id", gemini::list_models, R"({"data":[{"name":"g"}]})", {}, true},
        {"aws", aws::list_models,
         R"({"modelSummaries":[{"modelId":"a","modelLifecycle":null},{"modelName":"n"},{"modelId":"c","responseStreamingSupported":false}]})",
         {"a", "", "c"}, false},
        {"aws empty", aws::list_models, R"({"modelSummaries":[]})", {}, false},
        {"aws null", aws::list_models, R"({"modelSummaries":null})", {}, true},
    };
    for (const auto& c : cases) {
        http_test::LogCapture log;
        EXPECT_EQ(c.list(c.body), c.ids) << c.what;
        // Compares presence with the flag, so a row marked false also fails if a parse error is
        // logged.
        EXPECT_EQ(log.text().find("Error parsing JSON: ") != std::string::npos, c.logged) << c.what << log.text();
    }
}

TEST(ModelClientProviders, ToolsPerProvider) {
    // The schema is JSON held as text. It puts the same keywords in several places, as a schema
    // keyword, as the name of a property, inside anyOf and inside an items array, because the
    // Gemini conversion treats these places differently.
    LLMClientTool marked{"function",
                         {"f", "d", R"({"type":"object","$schema":"s","additionalProperties":false,)"
                                    R"("properties":{"additionalProperties":{"type":"string","additionalProperties":true}},)"
                                    R"("anyOf":[{"const":1,"type":"string"},"s"],"items":[{"const":1}]})"},
                         CacheControl{"ephemeral"}};
    // Its parameters do not parse. The tool must still be converted, with a null schema, and must
    // not disturb the one before it.
    LLMClientTool broken{"function", {"g", "e", "not json"}, std::nullopt};
    std::vector tools{marked, broken};
    auto text = [&](std::string_view provider) {
        return json::to_text(json::encode(convert_tools_for_provider(tools, provider)));
    };
    // The same text as in the first tool. Expecting it unchanged shows that these conversions
    // neither drop nor reorder schema members.
    const std::string raw_schema = R"({"type":"object","$schema":"s","additionalProperties":false,)"
                                   R"("properties":{"additionalProperties":{"type":"string","additionalProperties":true}},)"
                                   R"("anyOf":[{"const":1,"type":"string"},"s"],"items":[{"const":1}]})";
    // Anthropic's shape is flat: there is no function wrapper, the schema is called input_schema,
    // and the cache mark sits on the tool.
    EXPECT_EQ(text("anthropic"), R"([{"name":"f","description":"d","input_schema":)" + raw_schema +
                                     R"(,"cache_control":{"type":"ephemeral"}},{"name":"g","description":"e","input_schema":null}])");
    // Here the function wrapper stays, and the cache mark sits beside it and not within.
    EXPECT_EQ(text("openrouter"), R"([{"type":"function","function":{"name":"f","description":"d","parameters":)" + raw_schema +
                                      R"(},"cache_control":{"type":"ephemeral"}},)"
                                      R"({"type":"function","function":{"name":"g","description":"e","parameters":null}}])");
    // The capital letter matters: "Gemini" is not taken for gemini, so the schema is not cleaned.
    // The cache mark is dropped all the same.
    EXPECT_EQ(text("Gemini"), R"([{"type":"function","function":{"name":"f","description":"d","parameters":)" + raw_schema +
                                  R"(}},{"type":"function","function":{"name":"g","description":"e","parameters":null}}])");
    // Parsed and not compared as text, so that each place in the cleaned schema can be checked by
    // itself.
    auto gemini = bj::parse(text("gemini"));
    const auto& schema = gemini.at(0).at("function").at("parameters").as_object();
    EXPECT_FALSE(schema.contains("$schema"));
    EXPECT_FALSE(schema.contains("additionalProperties"));
    // Names under properties belong to the user and are kept, even one spelled like a removed
    // keyword. The schema under that name is cleaned, so its own additionalProperties is gone.
    EXPECT_EQ(json::to_text(schema.at("properties")), R"({"additionalProperties":{"type":"string"}})");
    // Objects inside anyOf are cleaned one by one, which removes const from the first. An entry
    // that is not an object passes through as it is.
    EXPECT_EQ(json::to_text(schema.at("anyOf")), R"([{"type":"string"},"s"])");
    // An items value that is an array is not entered, so the const in it survives, unlike the one
    // under anyOf.
    EXPECT_EQ(json::to_text(schema.at("items")), R"([{"const":1}])");
    EXPECT_FALSE(gemini.at(0).as_object().contains("cache_control"));
}

// Signing needs auth type 1, a secret and a region together. When the secret or the region is
// absent, the api key is sent as a bearer token and no error is raised.
TEST(ModelClientProviders, BedrockHeadersSignOrFallBackToTheBearer) {
    HeaderContext base;
    base.url = "https://bedrock.us-east-1.amazonaws.com/foundation-models";
    base.method = "GET";
    base.api_key = "AKID";
    base.secret_key = "SECRET";
    base.region = "us-east-1";
    // Keeps the order of the headers and the case of their names, so the comparisons below check
    // both.
    auto names = [](const http::HeaderMap& h) {
        std::vector<std::string> out;
        for (const auto& [n, v] : h) out.push_back(n);
        return out;
    };
    // The secret and the region are both present here, so the auth type alone picks the bearer
    // header.
    auto bearer = base;
    bearer.auth_type = 0;
    EXPECT_EQ(names(aws::request_headers(bearer)), std::vector<std::string>{"Authorization"});
    auto no_secret = base;
    no_secret.auth_type = 1;
    no_secret.secret_key.reset();
    EXPECT_EQ(aws::request_headers(no_secret).get("Authorization"), "Bearer AKID");
    auto no_region = base;
    no_region.auth_type = 1;
    no_region.region.reset();
    EXPECT_EQ(aws::request_headers(no_region).get("Authorization"), "Bearer AKID");
    // Signed headers have lower-case names, unlike the "Authorization" of the bearer road. This
    // GET has no content-type.
    auto signed_ = base;
    signed_.auth_type = 1;
    EXPECT_EQ(names(aws::request_headers(signed_)), (std::vector<std::string>{"host", "authorization", "x-amz-date"}));
    // The same context is used again with two changes, and each adds one header: the token adds
    // x-amz-security-token and POST adds content-type.
    signed_.session_token = "TOKEN";
    signed_.method = "POST";
    auto with_token = aws::request_headers(signed_);
    EXPECT_EQ(names(with_token),
              (std::vector<std::string>{"host", "content-type", "authorization", "x-amz-date", "x-amz-security-token"}));
    EXPECT_EQ(with_token.get("x-amz-security-token"), "TOKEN");
    EXPECT_EQ(with_token.get("host"), "bedrock.us-east-1.amazonaws.com");
    // The signature depends on the time of signing, so only the list of signed names is compared.
    // It is in alphabetical order, as the signing scheme requires, and naming the token there
    // shows that the signature covers it.
    EXPECT_NE(with_token.get("authorization")->find("SignedHeaders=content-type;host;x-amz-date;x-amz-security-token"),
              std::string::npos);
}

}  // namespace
}  // namespace corvo::model_client_test
