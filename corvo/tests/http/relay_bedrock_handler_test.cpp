// The Bedrock handler behind the relay tunnel against a Bedrock-style server on 127.0.0.1 that
// checks each request's signature: the entry's header and body checks, the ConverseStream body,
// the event stream as chat.completion.chunk items, and the call's failures.
#include "infrastructure/adapter/custom_model_proxy_client/aws_handler.hpp"
#include "infrastructure/http/curl_client.hpp"
#include "infrastructure/llm_client/aws_event_stream.hpp"
#include "infrastructure/llm_client/sigv4.hpp"
#include "mock_backend.hpp"

#include "corvo/base/json_text.hpp"
#include "corvo/base/runtime.hpp"
#include "../support/run_coroutine.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <future>

namespace corvo::custom_model_proxy_client {
namespace {

namespace bj = boost::json;
using corvo::test_support::run;
using http_test::Step;
using relay::TunnelError;

std::string event_frame(std::string_view type, const bj::value& payload) {
    return llm_client::encode_event_stream_message(
        {{":message-type", 7, "event"}, {":event-type", 7, std::string(type)}, {":content-type", 7, "application/json"}},
        bj::serialize(payload));
}

Step bedrock_frames(const std::vector<std::string>& frames, Step::End end = Step::End::finish) {
    Step s;
    s.headers.emplace_back("Content-Type", "application/vnd.amazon.eventstream");
    for (const auto& f : frames)
        for (std::size_t i = 0; i < f.size(); i += 5) s.chunks.push_back({std::chrono::milliseconds(0), f.substr(i, 5)});
    s.end = end;
    return s;
}

std::chrono::system_clock::time_point amz_time(const std::string& text) {
    std::tm tm{};
    strptime(text.c_str(), "%Y%m%dT%H%M%SZ", &tm);
    return std::chrono::system_clock::from_time_t(timegm(&tm));
}

// The Bedrock side: every request's signature is computed again from what arrived, with the
// signer's own canonical form, and a request signed otherwise is refused with 403.
class BedrockBackend {
public:
    explicit BedrockBackend(std::string secret = "SECRET") : secret_(std::move(secret)) {
        backend.route([this](const http_test::RecordedRequest& r) -> std::optional<Step> {
            if (!signed_well(r)) return http_test::json_reply(403, R"({"message":"The request signature does not match"})");
            std::lock_guard lock(m_);
            if (replies_.empty()) return http_test::json_reply(500, "{}");
            auto step = std::move(replies_.front());
            replies_.erase(replies_.begin());
            return step;
        });
    }
    void reply(Step step) {
        std::lock_guard lock(m_);
        replies_.push_back(std::move(step));
    }
    std::string runtime() const { return backend.url() + "/{region}"; }

    http_test::MockBackend backend;

private:
    bool signed_well(const http_test::RecordedRequest& r) const {
        auto date = r.header("x-amz-date");
        auto authorization = r.header("authorization");
        if (!date || !authorization) return false;
        const auto credential = authorization->find("Credential=");
        if (credential == std::string::npos) return false;
        const std::string key_id = authorization->substr(credential + 11, authorization->find('/', credential) - credential - 11);
        http::HeaderMap headers;
        for (const char* name : {"host", "content-type", "accept"})
            if (auto v = r.header(name)) headers.insert(name, *v);
        llm_client::AwsCredentials credentials{key_id, secret_, r.header("x-amz-security-token")};
        const std::string url = backend.url() + r.target;
        auto expected = llm_client::sign_v4({r.method, url, &headers, r.body}, credentials, "us-west-2", "bedrock",
                                            amz_time(*date));
        return expected && expected->get("authorization") == *authorization;
    }

    std::string secret_;
    std::mutex m_;
    std::vector<Step> replies_;
};

relay::StreamRequestContext aws_request(std::string body, relay::Meta extra = {}) {
    relay::StreamRequestContext context;
    context.request.url = "https://ignored.example/v1";
    context.request.method = "POST";
    context.request.headers = {{"X-Model-Provider", "aws"},
                               {"Authorization", "Bearer AKID"},
                               {"X-Model-Sk", "SECRET"},
                               {"X-Model-Region", "us-west-2"}};
    for (auto& [k, v] : extra) context.request.headers[k] = v;
    context.request.body = relay::JsonText{std::move(body)};
    return context;
}

class BedrockHandler : public ::testing::Test {
protected:
    std::expected<std::unique_ptr<relay::ItemSource>, TunnelError> open(relay::StreamRequestContext context,
                                                                          DefaultHandlerLimits limits = {}) {
        llm_client::BedrockEndpoints endpoints;
        endpoints.runtime = bedrock.runtime();
        AwsHandler handler(std::make_shared<http::CurlClient>(base::task_runtime().executor(), std::nullopt), limits,
                           endpoints);
        return run([&]() -> boost::asio::awaitable<std::expected<std::unique_ptr<relay::ItemSource>, TunnelError>> {
            co_return co_await handler.handle_request(context);
        }());
    }
    static std::vector<relay::StreamItem> drain(relay::ItemSource& source) {
        std::vector<relay::StreamItem> items;
        while (auto item = run(source.next())) {
            EXPECT_TRUE(*item);
            if (!*item) break;
            items.push_back(std::move(**item));
        }
        return items;
    }

    BedrockBackend bedrock;
};

const char* const bedrock_hello = R"({"model":"anthropic.claude-x","messages":[{"role":"user","content":"hi"}]})";

TEST_F(BedrockHandler, TextToolUseAndEndTurnBecomeNumberedChunksThenOneEnd) {
    bedrock.reply(bedrock_frames({
        event_frame("messageStart", {{"role", "assistant"}}),
        event_frame("contentBlockDelta", {{"contentBlockIndex", 0}, {"delta", {{"text", "Hel"}}}}),
        event_frame("contentBlockDelta", {{"contentBlockIndex", 0}, {"delta", {{"text", ""}}}}),
        event_frame("contentBlockDelta", {{"contentBlockIndex", 0}, {"delta", {{"text", "lo"}}}}),
        event_frame("contentBlockStart", {{"contentBlockIndex", 1}, {"start", {{"toolUse", {{"toolUseId", "t1"}, {"name", "search"}}}}}}),
        event_frame("contentBlockDelta", {{"contentBlockIndex", 1}, {"delta", {{"toolUse", {{"input", "{\"q\":"}}}}}}),
        event_frame("contentBlockDelta", {{"contentBlockIndex", 3}, {"delta", {{"toolUse", {{"input", "x"}}}}}}),
        event_frame("metadata", {{"usage", {{"inputTokens", 3}}}}),
        event_frame("messageStop", {{"stopReason", "end_turn"}}),
    }));
    auto source = open(aws_request(
        R"({"model":"anthropic.claude-x","max_tokens":1024,"temperature":0.2,"top_p":1,)"
        R"("messages":[{"role":"system","content":"be brief"},{"role":"user","content":""}],)"
        R"("tools":[{"type":"function","function":{"name":"search"}},{"type":"retrieval","function":{"name":"r"}}]})"));
    ASSERT_TRUE(source) << source.error().text();
    const auto items = drain(**source);

    const auto sent = bedrock.backend.requests().back();
    EXPECT_EQ(sent.target, "/us-west-2/model/global.anthropic.claude-x/converse-stream");
    EXPECT_EQ(bj::parse(sent.body),
              bj::parse(R"({"messages":[{"role":"user","content":[{"text":"-"}]}],"system":[{"text":"be brief"}],)"
                        R"("inferenceConfig":{"maxTokens":1024},)"
                        R"("toolConfig":{"tools":[{"toolSpec":{"name":"search","inputSchema":{"json":{}}}}]}})"));

    struct Want {
        const char* event;
        std::uint64_t seq;
        const char* chunk;  // the chunk with "created" set to 0
    };
    const Want want[] = {
        {"message", 1, R"({"id":"chatcmpl-1","object":"chat.completion.chunk","created":0,"model":"anthropic.claude-x","choices":[{"index":0,"delta":{"content":"Hel"}}]})"},
        {"message", 3, R"({"id":"chatcmpl-3","object":"chat.completion.chunk","created":0,"model":"anthropic.claude-x","choices":[{"index":0,"delta":{"content":"lo"}}]})"},
        {"tool_call", 4, R"({"id":"chatcmpl-4","object":"chat.completion.chunk","created":0,"model":"anthropic.claude-x","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"t1","type":"function","function":{"name":"search","arguments":""}}]}}]})"},
        {"tool_call", 5, R"({"id":"chatcmpl-5","object":"chat.completion.chunk","created":0,"model":"anthropic.claude-x","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"t1","type":"function","function":{"name":"search","arguments":"{\"q\":"}}]}}]})"},
        {"message", 6, R"({"id":"chatcmpl-6","object":"chat.completion.chunk","created":0,"model":"anthropic.claude-x","choices":[{"index":0,"delta":{},"finish_reason":"end_turn"}]})"},
    };
    ASSERT_EQ(items.size(), std::size(want) + 1);
    for (std::size_t i = 0; i < std::size(want); ++i) {
        SCOPED_TRACE(i);
        const auto* delta = std::get_if<relay::StreamDelta>(&items[i]);
        ASSERT_TRUE(delta);
        EXPECT_EQ(delta->event, want[i].event);
        EXPECT_EQ(delta->seq, want[i].seq);
        bj::object chunk = delta->payload.as_object();
        EXPECT_TRUE(chunk.at("created").is_uint64() || chunk.at("created").is_int64());
        chunk["created"] = 0;
        EXPECT_EQ(json::to_text(chunk), want[i].chunk);
    }
    const auto* end = std::get_if<relay::StreamEnd>(&items.back());
    ASSERT_TRUE(end);
    EXPECT_EQ(end->finish_reason, "end_turn");
    EXPECT_EQ(end->last_seq, 6u);
    EXPECT_EQ(end->stats->at("message_count"), 5);  // the text and tool-use deltas, not the start
    EXPECT_TRUE(end->stats->as_object().contains("duration_ms"));
}

TEST_F(BedrockHandler, TheHostsSessionTokenIsNeverPairedWithTheRelaysKeys) {
    ::setenv("AWS_SESSION_TOKEN", "HOST-TOKEN", 1);
    const Step done = bedrock_frames({event_frame("messageStop", {{"stopReason", "end_turn"}})});
    bedrock.reply(done);
    bedrock.reply(done);
    auto plain = open(aws_request(bedrock_hello));
    auto with_token = open(aws_request(bedrock_hello, {{"X-Model-Session-Token", "CALLER-TOKEN"}}));
    ::unsetenv("AWS_SESSION_TOKEN");
    ASSERT_TRUE(plain) << plain.error().text();
    ASSERT_TRUE(with_token) << with_token.error().text();
    const auto requests = bedrock.backend.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_FALSE(requests[0].header("x-amz-security-token"));
    EXPECT_EQ(requests[1].header("x-amz-security-token"), "CALLER-TOKEN");
}

TEST_F(BedrockHandler, TheEntryChecksHeadersBeforeTheBody) {
    struct Case {
        relay::Meta headers;
        std::optional<std::string> body;
        TunnelError::Kind kind;
        std::string text;
    };
    const Case cases[] = {
        {{{"AUTHORIZATION", "Bearer A"}, {"X-Model-Sk", "s"}, {"X-Model-Region", "r"}}, bedrock_hello,
         TunnelError::Kind::InvalidConfig, "Invalid configuration: Missing Authorization header"},
        {{{"authorization", "bearer A"}, {"X-Model-Sk", "s"}, {"X-Model-Region", "r"}}, bedrock_hello,
         TunnelError::Kind::InvalidConfig, "Invalid configuration: Authorization header is invalid"},
        {{{"Authorization", "Bearer A"}}, bedrock_hello, TunnelError::Kind::InvalidConfig,
         "Invalid configuration: Missing X-Model-Sk header"},
        {{{"Authorization", "Bearer A"}, {"X-Model-Sk", "s"}}, "not json", TunnelError::Kind::InvalidConfig,
         "Invalid configuration: Missing X-Model-Region header"},
        {{{"Authorization", "Bearer A"}, {"X-Model-Sk", "s"}, {"X-Model-Region", "r"}}, std::nullopt,
         TunnelError::Kind::InvalidConfig, "Invalid configuration: Missing request body"},
        {{{"Authorization", "Bearer A"}, {"X-Model-Sk", "s"}, {"X-Model-Region", "r"}}, "{}",
         TunnelError::Kind::InvalidMessage, "Invalid message format: Failed to parse OpenAI request: "},
        {{{"Authorization", "Bearer A"}, {"X-Model-Sk", "s"}, {"X-Model-Region", "r"}}, std::string(bedrock_hello) + " {}",
         TunnelError::Kind::InvalidMessage, "Invalid message format: Failed to parse OpenAI request: "},
        {{{"Authorization", "Bearer A"}, {"X-Model-Sk", "s"}, {"X-Model-Region", "r"}},
         R"({"model":"m","messages":[{"role":"user","content":[{"type":"image_url","image_url":{"url":"https://x/a.png"}}]}]})",
         TunnelError::Kind::InvalidMessage, "Invalid message format: Only data URLs are supported for images"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        relay::StreamRequestContext context;
        context.request.method = "POST";
        context.request.headers = c.headers;
        if (c.body) context.request.body = relay::JsonText{*c.body};
        auto opened = open(std::move(context));
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().kind, c.kind);
        EXPECT_TRUE(opened.error().text().starts_with(c.text)) << opened.error().text();
    }
    EXPECT_TRUE(bedrock.backend.requests().empty());
}

TEST_F(BedrockHandler, RefusedOrFailedCallsAreUpstreamErrorsAndBrokenStreamsEndWithOneFailure) {
    // Signed with another secret: the service refuses it.
    auto refused = open(aws_request(bedrock_hello, {{"X-Model-Sk", "WRONG"}}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, TunnelError::Kind::HttpResponse);
    EXPECT_EQ(refused.error().status, 500);
    EXPECT_EQ(refused.error().detail, "AWS Bedrock API error");
    EXPECT_NE(refused.error().body.find("The request signature does not match"), std::string::npos);

    bedrock.reply(bedrock_frames({event_frame("contentBlockDelta", {{"contentBlockIndex", 0}, {"delta", {{"text", "a"}}}}),
                                  llm_client::encode_event_stream_message(
                                      {{":message-type", 7, "exception"}, {":exception-type", 7, "throttlingException"}},
                                      R"({"message":"slow down"})")}));
    bedrock.reply(bedrock_frames({event_frame("contentBlockDelta", {{"contentBlockIndex", 0}, {"delta", {{"text", "a"}}}})}));
    auto failing = open(aws_request(bedrock_hello));
    ASSERT_TRUE(failing);
    auto items = drain(**failing);
    ASSERT_EQ(items.size(), 2u);
    const auto* failure = std::get_if<relay::StreamFailure>(&items[1]);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->seq, 1u);
    EXPECT_EQ(failure->message, "AWS stream error: service error");
    EXPECT_EQ(failure->code, -32500);
    EXPECT_EQ(json::to_text(*failure->details),
              R"({"origin":"downstream","retryable":true,"retry_after_ms":5000,"error_details":"service error"})");

    auto closed = open(aws_request(bedrock_hello));
    ASSERT_TRUE(closed);
    items = drain(**closed);
    ASSERT_EQ(items.size(), 2u);
    const auto* end = std::get_if<relay::StreamEnd>(&items[1]);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->finish_reason, "connection_closed");
    EXPECT_EQ(end->last_seq, 1u);
}

TEST_F(BedrockHandler, TheHeadWaitEndsOnCancellationAndAtTheHandlersLimit) {
    Step silent;
    silent.mode = Step::Mode::no_head;
    bedrock.reply(silent);
    bedrock.reply(silent);
    auto context = aws_request(bedrock_hello);
    auto token = context.token;
    auto cancelling = std::async(std::launch::async, [token] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        token.cancel();
    });
    auto cancelled = open(std::move(context));
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().kind, TunnelError::Kind::Cancelled);

    DefaultHandlerLimits limits;
    limits.request_timeout = std::chrono::milliseconds(300);
    auto timed_out = open(aws_request(bedrock_hello), limits);
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error().status, 500);
    EXPECT_TRUE(timed_out.error().body.starts_with("request has timed out")) << timed_out.error().body;
}

TEST(BedrockTranslation, MessagesToolsAndImagesBecomeTheConverseStreamBody) {
    struct Case {
        const char* messages;
        const char* want;  // the body's "messages", or the error text
    };
    const Case cases[] = {
        {R"([{"role":"system","content":[{"type":"text","text":"a"},{"type":"x","text":"b"}]}])", "[]"},
        {R"([{"role":"user","content":[{"type":"text","text":"a"},{"type":"image_url","image_url":{"url":"data:image/PNG;base64,iVBORw0KGgo="}},{"type":"text","text":"b"},{"type":"audio"}]}])",
         R"([{"role":"user","content":[{"text":"a"}]},{"role":"user","content":[{"image":{"format":"png","source":{"bytes":"iVBORw0KGgo="}}}]},{"role":"user","content":[{"text":"b"}]}])"},
        {R"([{"role":"assistant","content":"ignored","tool_calls":[{"id":"c1","type":"x","function":{"name":"f","arguments":"{\"q\":1,\"big\":18446744073709551615,\"n\":-1}"}}]}])",
         R"([{"role":"assistant","content":[{"toolUse":{"toolUseId":"c1","name":"f","input":{"q":1,"big":1.8446744073709552E19,"n":-1}}}]}])"},
        {R"([{"role":"tool","tool_call_id":"c1","content":[{"type":"text","text":"x"},{"type":"text","text":"y"}]},{"role":"tool","content":"no id"},{"role":"tool","tool_call_id":"c2","content":""},{"role":"user","content":"u"}])",
         R"([{"role":"user","content":[{"toolResult":{"toolUseId":"c1","content":[{"text":"x\ny"}]}},{"toolResult":{"toolUseId":"c2","content":[{"text":""}]}}]},{"role":"user","content":[{"text":"u"}]}])"},
        {R"([{"role":"tool","tool_call_id":"c1"}])", "[]"},
        {R"([{"role":"assistant","tool_calls":[{"id":"c1","type":"function","function":{"name":"f","arguments":""}}]}])",
         "Invalid message format: Failed to parse tool arguments: "},
        {R"([{"role":"user","content":[{"type":"image_url","image_url":{"url":"data:image/png,AAAA"}}]}])",
         "Invalid message format: Invalid data URL format"},
        {R"([{"role":"user","content":[{"type":"image_url","image_url":{"url":"data:image/png;base64,@@@"}}]}])",
         "Invalid message format: Failed to decode base64 image: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.messages);
        auto request = read_openai_request(std::string(R"({"model":"m","messages":)") + c.messages + "}");
        ASSERT_TRUE(request) << request.error();
        auto body = converse_stream_body(*request);
        if (std::string_view(c.want).starts_with("Invalid")) {
            ASSERT_FALSE(body);
            EXPECT_TRUE(body.error().text().starts_with(c.want)) << body.error().text();
            continue;
        }
        ASSERT_TRUE(body) << body.error().text();
        EXPECT_EQ(body->at("messages"), bj::parse(c.want));
        EXPECT_FALSE(body->contains("toolConfig"));
        EXPECT_FALSE(body->contains("inferenceConfig"));
    }
}

TEST(BedrockTranslation, RequestBodiesAreReadByTheRecordRules) {
    struct Case {
        std::string body;
        bool reads;
        const char* error_part;
    };
    const std::string head = R"("model":"m","messages":[])";
    const Case cases[] = {
        {"{" + head + R"(,"max_tokens":2147483647,"temperature":1,"tool_choice":"auto","top_p":1})", true, ""},
        {"{" + head + R"(,"max_tokens":1024.0})", false, ""},
        {"{" + head + R"(,"max_tokens":2147483648})", false, ""},
        {"{" + head + R"(,"stream":"true"})", false, ""},
        {R"({"model":"m","model":"n","messages":[]})", false, ""},
        {R"({"model":"m","messages":[{"role":"user","content":{"a":1}}]})", false,
         "data did not match any variant of untagged enum OpenAIMessageContent"},
        {R"({"model":"m","messages":[{"role":"user","content":[{"text":"a"}]}]})", false,
         "data did not match any variant of untagged enum OpenAIMessageContent"},
        {R"({"model":"m","messages":[{"role":"assistant","tool_calls":[{"id":"c","type":"function","function":{"name":"f","arguments":{}}}]}]})",
         false, ""},
        {R"(["m",[],5,null,null,null,null])", true, ""},
        {R"(["m",[],5,null,null,null])", false, "struct OpenAIRequest with 7 elements"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto read = read_openai_request(c.body);
        ASSERT_EQ(read.has_value(), c.reads) << (read ? "" : read.error());
        if (!read) {
            EXPECT_NE(read.error().find(c.error_part), std::string::npos) << read.error();
        }
    }
}

}  // namespace
}  // namespace corvo::custom_model_proxy_client
