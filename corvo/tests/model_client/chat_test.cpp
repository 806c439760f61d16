// chat against scripted provider servers on 127.0.0.1: per wire format the request (path, headers,
// body) and the streamed chunks; failures with their codes and metrics; the stream reader's
// first-event report, reasoning pass-back, broken and silent streams, cancellation.

#include "infrastructure/llm_client/llm_client.hpp"
#include "infrastructure/llm_client/provider.hpp"
#include "model_client/support.hpp"
#include "http/mock_backend.hpp"
#include "http/support.hpp"

#include "corvo/base/json_text.hpp"
#include "corvo/base/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <mutex>

namespace corvo::model_client_test {
namespace {

using namespace llm_client;
using http_test::Step;

struct Metrics {
    std::mutex m;
    std::vector<telemetry::LLMClientMetricsParams> records;
    MetricsCallback callback() {
        return [this](telemetry::LLMClientMetricsParams r) {
            std::lock_guard lock(m);
            records.push_back(std::move(r));
        };
    }
};

class ModelClientChat : public ::testing::Test {
protected:
    void SetUp() override {
        client.base_url = backend.url() + "/v1/";
        client.ak = "enc:secret-key";
        client.http = std::make_shared<http::CurlClient>(base::task_runtime().executor(), std::nullopt);
        client.timeouts.connect = std::chrono::seconds(5);
        client.timeouts.between_reads = std::chrono::seconds(10);
        client.decrypt = [](std::string_view token) -> std::expected<std::string, std::string> {
            if (!token.starts_with("enc:")) return std::unexpected(std::string("not a token"));
            return std::string(token.substr(4));
        };
    }

    LLMClientRequest request(std::string provider, std::string model = "m1") {
        LLMClientRequest r;
        r.provider = std::move(provider);
        r.model.model = std::move(model);
        r.model.stream = true;
        r.model.messages = {message("user", std::string("hi"))};
        return r;
    }

    std::expected<std::vector<std::string>, LLMClientError> run_chat(LLMClientRequest r) {
        auto stream = http_test::run(chat(client, std::move(r), metrics.callback()));
        if (!stream) return std::unexpected(stream.error());
        return http_test::run(drain(std::move(*stream)));
    }

    http_test::MockBackend backend;
    LLMClient client;
    Metrics metrics;
};

std::string ev(std::string_view data) { return "data: " + std::string(data) + "\n\n"; }
std::string ev(std::string_view name, std::string_view data) {
    return "event: " + std::string(name) + "\ndata: " + std::string(data) + "\n\n";
}

const std::string oa = R"({"id":"i","object":"chat.completion.chunk","created":1,"model":"m1",)";

TEST_F(ModelClientChat, EachWireFormatThroughChat) {
    struct Case {
        std::string provider;
        std::vector<std::string> events;
        std::string target;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body_start;
        std::vector<std::string> chunks;
    } cases[] = {
        {"openai",
         {ev(oa + R"("choices":[{"index":0,"delta":{"content":"He"}}]})"),
          ev(oa + R"("choices":[{"index":0,"delta":{"content":"llo"},"finish_reason":"stop"}]})"), ev("[DONE]")},
         "/v1/chat/completions",
         {{"Authorization", "Bearer secret-key"}, {"content-type", "application/json"}},
         R"({"model":"m1","messages":[{"role":"user","content":"hi"}],"stream":true,"max_completion_tokens":64})",
         {R"({"event_name":"message","chat_completion":"He","model":"m1"})",
          R"({"event_name":"message","chat_completion":"llo","model":"m1"})", R"({"stop_reason":"DONE"})",
          R"({"stop_reason":"[DONE]"})"}},
        {"acme",
         {ev(oa + R"("choices":[],"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3}})")},
         "/v1/chat/completions",
         {{"Authorization", "Bearer secret-key"}},
         R"({"model":"m1","messages":[{"role":"user","content":"hi"}],"stream":true,"max_tokens":64})",
         {R"({"event_name":"token_usage","model":"m1","prompt_tokens":1,"completion_tokens":2,"total_tokens":3})"}},
        {"anthropic",
         {ev("message_start", R"({"type":"message_start"})"),
          ev("content_block_start", R"({"index":1,"content_block":{"type":"tool_use","id":"t1","name":"f"}})"),
          ev("content_block_delta", R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{}"}})"),
          ev("content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"ok"}})"),
          ev("message_delta", R"({"type":"message_delta","usage":{"input_tokens":3,"output_tokens":4}})"),
          ev("message_stop", R"({"type":"message_stop"})")},
         "/v1/v1/messages",
         {{"x-api-key", "secret-key"}, {"anthropic-version", "2023-06-01"}, {"content-type", "application/json"}},
         R"({"model":"m1","messages":[{"role":"user","content":[{"type":"text","text":"hi"}]}],"stream":true,"max_tokens":64})",
         {"{}",
          R"({"event_name":"content_block_start","tool_calls":[{"id":"t1","type":"function","function":{"name":"f","arguments":""},"index":0}]})",
          R"({"event_name":"content_block_delta","tool_calls":[{"function":{"arguments":"{}"},"index":0}]})",
          R"({"event_name":"content_block_delta","chat_completion":"ok"})",
          R"({"event_name":"token_usage","prompt_tokens":3,"completion_tokens":4,"total_tokens":7})",
          R"({"event_name":"message_stop","stop_reason":"{\"type\":\"message_stop\"}"})"}},
        {"openrouter",
         {ev(R"({"id":"i","provider":"p","model":"m1","object":"o","choices":[{"index":0,"delta":{"reasoning":"r"}}]})"),
          ev(R"({"error":{"code":502,"message":"upstream"}})"), ev("[DONE]")},
         "/v1/chat/completions",
         {{"Authorization", "Bearer secret-key"}},
         R"({"model":"m1","messages":[{"role":"user","content":"hi"}],"stream":true,"max_tokens":64,"usage":{"include":true}})",
         {R"({"event_name":"message","reasoning_content":"r","model":"m1"})",
          R"({"event_name":"error","code":985,"response_type":"error","error":"{\"error\":{\"code\":502,\"message\":\"upstream\"}}"})",
          R"({"stop_reason":"[DONE]"})"}},
        {"deepseek",
         {ev(oa + R"("choices":[{"index":0,"delta":{"reasoning_content":"think"}}]})"),
          ev(oa + R"("choices":[],"usage":{"prompt_tokens":1,"completion_tokens":1,"total_tokens":2}})"),
          ev("error", "boom")},
         "/v1/chat/completions",
         {{"Authorization", "Bearer secret-key"}},
         R"({"model":"m1","messages":[{"role":"user","content":"hi"}],"stream":true,"max_tokens":64})",
         {R"({"event_name":"message","reasoning_content":"think","model":"m1"})",
          R"({"event_name":"token_usage","model":"m1","prompt_tokens":1,"completion_tokens":1,"total_tokens":2})",
          R"({"stop_reason":"DONE"})", R"({"event_name":"error","code":985,"error":"boom"})"}},
        {"gemini",
         {ev(oa + R"("choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"c","function":{"name":"f","arguments":""},)"
                  R"("extra_content":{"google":{"thought_signature":"SIG"}}}]}}]})")},
         "/v1/chat/completions",
         {{"Authorization", "Bearer secret-key"}},
         R"({"model":"m1","messages":[{"role":"user","content":"hi"}],"stream":true,"max_tokens":64})",
         {R"({"event_name":"message","model":"m1","tool_calls":[{"id":"c","function":{"name":"f","arguments":""},"index":0,"extra_content":{"google":{"thought_signature":"SIG"}}}]})",
          R"({"event_name":"message","model":"m1","extra_info":{"model":"gemini//m1","version":1,"content":"SIG"}})"}},
    };
    for (const auto& c : cases) {
        backend.script({http_test::sse(c.events)});
        metrics.records.clear();
        auto r = request(c.provider);
        r.model.max_tokens = 64;
        auto chunks = run_chat(std::move(r));
        ASSERT_TRUE(chunks) << c.provider << ": " << chunks.error().display();
        EXPECT_EQ(*chunks, c.chunks) << c.provider;
        auto sent = backend.requests().back();
        EXPECT_EQ(sent.method, "POST");
        EXPECT_EQ(sent.target, c.target) << c.provider;
        for (const auto& [name, value] : c.headers) EXPECT_EQ(sent.header(name), value) << c.provider << " " << name;
        EXPECT_EQ(sent.body, c.body_start) << c.provider;
        ASSERT_EQ(metrics.records.size(), 1u) << c.provider;
        EXPECT_EQ(metrics.records[0].name, "kesto_ai_custom_model_request");
        EXPECT_EQ(metrics.records[0].http_url, client.base_url.substr(0, client.base_url.size() - 1) + c.target.substr(3));
        EXPECT_EQ(metrics.records[0].http_method, "post");
        EXPECT_EQ(metrics.records[0].http_status, "200");
        EXPECT_EQ(metrics.records[0].status, telemetry::DrelmEventStatus::Success);
        EXPECT_FALSE(metrics.records[0].err_code);
    }
}

TEST_F(ModelClientChat, FailuresCarryTheirCodesAndOneMetricsRecord) {
    backend.script({Step{Step::Mode::respond, 404, {}, {{std::chrono::milliseconds(0), "no such model"}}}});
    auto missing = run_chat(request("openai"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), LLMClientError::failure("HTTP status 404: no such model"));
    ASSERT_EQ(metrics.records.size(), 1u);
    EXPECT_EQ(metrics.records[0].http_status, "404");
    EXPECT_EQ(metrics.records[0].err_code, 985);
    EXPECT_EQ(metrics.records[0].error_msg, "HTTP status 404: no such model");

    // A key the endpoint quotes back in its error text is masked before it goes anywhere.
    metrics.records.clear();
    backend.script({Step{Step::Mode::respond, 401, {}, {{std::chrono::milliseconds(0),
                                                         R"({"error":{"message":"Incorrect API key provided: secret-key, secret-key"}})"}}}});
    auto quoted = run_chat(request("openai"));
    ASSERT_FALSE(quoted);
    EXPECT_EQ(quoted.error(), LLMClientError::failure("HTTP status 401: Incorrect API key provided: ***, ***"));
    ASSERT_EQ(metrics.records.size(), 1u);
    EXPECT_EQ(metrics.records[0].error_msg, "HTTP status 401: Incorrect API key provided: ***, ***");

    // A body that is not text reads as "unknow error".
    backend.script({Step{Step::Mode::respond, 500, {}, {{std::chrono::milliseconds(0), "\xff\xfe"}}}});
    auto unreadable = run_chat(request("openai"));
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().display(), "HTTP status 500: unknow error");

    for (std::string base : {http_test::dead_url(), std::string()}) {
        metrics.records.clear();
        client.base_url = base;
        auto down = run_chat(request("openai"));
        ASSERT_FALSE(down);
        EXPECT_EQ(down.error().status_code(), 997) << base;
        ASSERT_EQ(metrics.records.size(), 1u);
        EXPECT_EQ(metrics.records[0].err_code, 997);
        EXPECT_EQ(metrics.records[0].http_status, "");
    }
}

// An error reply's text: its status, then the server's own message where there is one.
TEST(ModelClientErrorReply, SaysTheStatusAndTheServersMessage) {
    struct Case {
        const char* what;
        int status;
        std::optional<std::string> body;
        std::string text;
    };
    const Case cases[] = {
        {"no body", 404, "", "HTTP status 404"},
        {"white space only", 503, " \n", "HTTP status 503"},
        {"unreadable", 500, std::nullopt, "HTTP status 500: unknow error"},
        {"plain text", 400, "bad model\n", "HTTP status 400: bad model"},
        {"OpenAI error", 401, R"({"error":{"message":"Incorrect API key","type":"invalid_request_error"}})",
         "HTTP status 401: Incorrect API key"},
        {"error as text", 429, R"({"error":"slow down"})", "HTTP status 429: slow down"},
        {"JSON without error", 404, R"({"detail":"Not Found"})", R"(HTTP status 404: {"detail":"Not Found"})"},
        {"HTML page", 502, "\n<!DOCTYPE html><html><head><TITLE>\n 502   Bad\tGateway </TITLE></head><body>big</body></html>",
         "HTTP status 502: 502 Bad Gateway"},
        {"HTML without title", 500, "<html><body>oops</body></html>", "HTTP status 500"},
        {"HTML cut inside its title", 500, "<html><head><title>Internal", "HTTP status 500: Internal"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_reply_text(c.status, c.body), c.text) << c.what;
}

TEST_F(ModelClientChat, KeysThatCannotBeHeadersFailClearlyAndNoneIsLogged) {
    base::logger().set_level(spdlog::level::debug);
    http_test::LogCapture log;
    client.ak = "enc:line\nbreak";
    auto refused = run_chat(request("anthropic"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().status_code(), 997);
    EXPECT_EQ(refused.error().display(), R"(the request header "x-api-key" cannot be sent: its name or value is invalid)");
    EXPECT_TRUE(backend.requests().empty());
    EXPECT_EQ(metrics.records.size(), 1u);

    // A key that does not decipher goes out empty; the logged headers are masked.
    client.ak = "not-a-token";
    backend.script({http_test::sse({ev("[DONE]")})});
    ASSERT_TRUE(run_chat(request("openai")));
    // "Bearer " and nothing after it; the server drops the trailing space of a header value.
    EXPECT_EQ(backend.requests().back().header("Authorization"), "Bearer");
    client.ak = "enc:secret-key";
    ASSERT_TRUE(run_chat(request("openai")));
    base::reload_log_level();
    const auto text = log.text();
    EXPECT_NE(text.find(R"(request headers: {"Authorization": "***")"), std::string::npos) << text;
    EXPECT_NE(text.find("[LLM Client][Chat] provider: \"openai\", request url: \""), std::string::npos);
    EXPECT_EQ(text.find("secret-key"), std::string::npos);
    EXPECT_EQ(text.find("line\nbreak"), std::string::npos);
}

TEST_F(ModelClientChat, ReasoningIsHandedBackBeforeTheStopChunk) {
    auto reasoning = [](std::string_view r) {
        return ev(oa + R"("choices":[{"index":0,"delta":{"reasoning_content":")" + std::string(r) + R"("}}]})");
    };
    backend.script({http_test::sse({reasoning("a"), reasoning(""), reasoning("b"),
                                    ev(oa + R"("choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"),
                                    reasoning("c"), ev("[DONE]")})});
    auto r = request("openai");
    r.model.extra_config = bj::object{{"pass_back_reasoning", true}};
    auto chunks = run_chat(std::move(r));
    ASSERT_TRUE(chunks);
    const std::vector<std::string> expected = {
        R"({"event_name":"message","reasoning_content":"a","model":"m1"})",
        R"({"event_name":"message","reasoning_content":"","model":"m1"})",
        R"({"event_name":"message","reasoning_content":"b","model":"m1"})",
        R"({"event_name":"message","model":"m1","extra_info":{"model":"openai//m1","version":1,"content":"ab"}})",
        R"({"stop_reason":"DONE"})",
        R"({"event_name":"message","reasoning_content":"c","model":"m1"})",
        R"({"event_name":"message","model":"m1","extra_info":{"model":"openai//m1","version":1,"content":"c"}})",
        R"({"stop_reason":"[DONE]"})"};
    EXPECT_EQ(*chunks, expected);
    EXPECT_EQ(metrics.records.size(), 1u);

    // Off: the chunks exactly as parsed, and no reasoning at all inserts nothing.
    backend.script({http_test::sse({reasoning("a"), ev("[DONE]")})});
    auto off = run_chat(request("openai"));
    EXPECT_EQ(off->size(), 2u);
}

TEST_F(ModelClientChat, BrokenSilentAndCancelledStreams) {
    backend.script({http_test::sse({ev(oa + R"("choices":[{"index":0,"delta":{"content":"x"}}]})"), "data: {\"par"},
                                   Step::End::abort)});
    auto broken = run_chat(request("openai"));
    ASSERT_TRUE(broken);
    ASSERT_EQ(broken->size(), 2u);
    EXPECT_TRUE((*broken)[1].starts_with("error 992: Custom model returns failure Transport error: ")) << (*broken)[1];
    ASSERT_EQ(metrics.records.size(), 2u);
    EXPECT_EQ(metrics.records[1].status, telemetry::DrelmEventStatus::Failed);
    EXPECT_EQ(metrics.records[1].err_code, 992);

    client.timeouts.between_reads = std::chrono::milliseconds(300);
    backend.script({http_test::sse({ev("[DONE]")}, Step::End::stall)});
    auto silent = run_chat(request("openai"));
    ASSERT_TRUE(silent);
    ASSERT_EQ(silent->size(), 2u);
    EXPECT_EQ((*silent)[1], "error 992: Custom model returns failure Transport error: no data within 300 ms");
    EXPECT_EQ(backend.wait_for_disconnects(1), 1u);

    client.timeouts.between_reads = std::chrono::seconds(30);
    backend.script({http_test::sse({ev("[DONE]")}, Step::End::stall)});
    base::CancellationToken token;
    auto stream = http_test::run(chat(client, request("openai"), metrics.callback(), token));
    ASSERT_TRUE(stream);
    auto pending = boost::asio::co_spawn(base::task_runtime().executor(), drain(std::move(*stream)),
                                         boost::asio::use_future);
    ASSERT_EQ(pending.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    token.cancel();
    EXPECT_EQ(pending.get(), std::vector<std::string>{R"({"stop_reason":"[DONE]"})"});
    EXPECT_EQ(backend.wait_for_disconnects(2), 2u);
}

// A reader that times its own reads: a read past its limit ends the stream and says so, and the
// reader's token, handed to the stream, ends a waiting read and the stream as the call's would.
TEST_F(ModelClientChat, AStreamTimesItsReadsForItsReader) {
    using std::chrono::steady_clock;
    client.timeouts.between_reads = std::chrono::seconds(30);
    backend.script({http_test::sse({ev("[DONE]")}, Step::End::stall)});
    auto stream = http_test::run(chat(client, request("openai"), metrics.callback()));
    ASSERT_TRUE(stream);
    ASSERT_TRUE((*stream)->times_reads());
    auto first = http_test::run((*stream)->next_before(steady_clock::now() + std::chrono::seconds(10)));
    EXPECT_FALSE(first.timed_out);
    ASSERT_TRUE(first.item);
    EXPECT_EQ(chunk_shown(*first.item), R"({"stop_reason":"[DONE]"})");
    auto late = http_test::run((*stream)->next_before(steady_clock::now() + std::chrono::milliseconds(200)));
    EXPECT_TRUE(late.timed_out);
    EXPECT_FALSE(late.item);
    EXPECT_EQ(backend.wait_for_disconnects(1), 1u);
    EXPECT_FALSE(http_test::run((*stream)->next()));

    backend.script({http_test::sse({ev("[DONE]")}, Step::End::stall)});
    auto held = http_test::run(chat(client, request("openai"), metrics.callback()));
    ASSERT_TRUE(held);
    base::CancellationToken reader;
    (*held)->stop_on(reader);
    ASSERT_TRUE(http_test::run((*held)->next()));
    auto waiting = (*held)->next_before(steady_clock::now() + std::chrono::seconds(30));
    auto pending = boost::asio::co_spawn(base::task_runtime().executor(), std::move(waiting), boost::asio::use_future);
    ASSERT_EQ(pending.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    reader.cancel();
    const TimedChunk ended = pending.get();
    EXPECT_FALSE(ended.timed_out);
    EXPECT_FALSE(ended.item);
    EXPECT_EQ(backend.wait_for_disconnects(2), 2u);
}

}  // namespace
}  // namespace corvo::model_client_test
