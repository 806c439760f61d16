// The Bedrock road: ConverseStream requests signed by AWS Signature V4 (checked against a python3
// reference), replies framed by an independent python3 script (good, bad CRC, cut, exception,
// out-of-range lengths), the request body and the road's failures.

#include "infrastructure/llm_client/aws_event_stream.hpp"
#include "infrastructure/llm_client/bedrock.hpp"
#include "infrastructure/llm_client/sigv4.hpp"
#include "model_client/support.hpp"
#include "http/mock_backend.hpp"
#include "http/support.hpp"

#include "corvo/base/json_text.hpp"
#include "corvo/base/runtime.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <mutex>

namespace corvo::model_client_test {
namespace {

using namespace llm_client;
using http_test::Step;

// The reference signature of a request as the server received it.
std::string reference_authorization(const http_test::RecordedRequest& r, const std::string& url,
                                    const std::vector<std::string>& signed_names, const std::string& secret,
                                    std::optional<std::string> token, const std::string& region) {
    bj::array headers;
    for (const auto& name : signed_names) headers.push_back(bj::array{bj::value(name), bj::value(*r.header(name))});
    bj::object input{{"method", r.method},
                     {"url", url},
                     {"headers", headers},
                     {"payload", r.body},
                     {"access_key", "AKID"},
                     {"secret_key", secret},
                     {"session_token", token ? bj::value(*token) : bj::value(nullptr)},
                     {"region", region},
                     {"service", "bedrock"},
                     {"amz_date", *r.header("x-amz-date")}};
    return run_script("sigv4_reference.py", "", json::to_text(input)).value_or("python3 failed");
}

Step frames(const std::string& bytes, std::size_t piece = 7) {
    Step s;
    s.headers.emplace_back("Content-Type", "application/vnd.amazon.eventstream");
    for (std::size_t i = 0; i < bytes.size(); i += piece)
        s.chunks.push_back({std::chrono::milliseconds(0), bytes.substr(i, piece)});
    return s;
}

class ModelClientBedrock : public ::testing::Test {
protected:
    void SetUp() override {
        client.ak = "AKID";
        client.sk = "SECRET";
        client.region = "us-west-2";
        client.session_token = "TOKEN";
        client.bedrock.runtime = backend.url() + "/{region}/";
        client.http = std::make_shared<http::CurlClient>(base::task_runtime().executor(), std::nullopt);
        client.timeouts.between_reads = std::chrono::seconds(10);
        client.decrypt = [](std::string_view t) -> std::expected<std::string, std::string> { return std::string(t); };
    }

    LLMClientRequest request(std::string model = "anthropic.claude-x:0") {
        LLMClientRequest r;
        r.provider = "aws";
        r.model.model = std::move(model);
        r.model.messages = {message("system", std::string("be brief")), message("user", std::string("hi"))};
        r.model.max_tokens = 100;
        return r;
    }

    std::expected<std::vector<std::string>, LLMClientError> run_chat(LLMClientRequest r) {
        auto stream = http_test::run(chat(client, std::move(r), [this](telemetry::LLMClientMetricsParams p) {
            std::lock_guard lock(m);
            records.push_back(std::move(p));
        }));
        if (!stream) return std::unexpected(stream.error());
        return http_test::run(drain(std::move(*stream)));
    }

    http_test::MockBackend backend;
    LLMClient client;
    std::mutex m;
    std::vector<telemetry::LLMClientMetricsParams> records;
};

const std::vector<std::string> good_chunks = {
    "{}",
    R"({"event_name":"delta","reasoning_content":"think"})",
    R"({"event_name":"delta"})",
    "{}",
    R"({"event_name":"delta","chat_completion":"Hel"})",
    R"({"event_name":"delta","chat_completion":"lo é"})",
    "{}",
    "{}",
    R"({"event_name":"stop","stop_reason":"end_turn"})",
    "{}",
};

TEST_F(ModelClientBedrock, ConverseStreamIsSignedAndItsFramesBecomeChunks) {
    backend.script({frames(bedrock_fixture("good"))});
    auto chunks = run_chat(request());
    ASSERT_TRUE(chunks) << chunks.error().display();
    EXPECT_EQ(*chunks, good_chunks);
    EXPECT_TRUE(records.empty());

    auto sent = backend.requests().back();
    EXPECT_EQ(sent.target, "/us-west-2/model/global.anthropic.claude-x%3A0/converse-stream");
    EXPECT_EQ(sent.body, R"({"messages":[{"role":"user","content":[{"text":"hi"}]}],"system":[{"text":"be brief"}],)"
                         R"("inferenceConfig":{"maxTokens":100}})");
    EXPECT_EQ(sent.header("x-amz-security-token"), "TOKEN");
    EXPECT_FALSE(sent.header("x-amz-content-sha256"));
    EXPECT_EQ(sent.header("authorization"),
              reference_authorization(sent, backend.url() + sent.target, {"host", "content-type", "accept"}, "SECRET",
                                      "TOKEN", "us-west-2"));
    EXPECT_NE(sent.header("authorization")->find("SignedHeaders=accept;content-type;host;x-amz-date;x-amz-security-token"),
              std::string::npos);
}

TEST_F(ModelClientBedrock, BrokenFramesEndTheStreamWithOneFailure) {
    const std::string failure = "error 992: Custom model returns failure ";
    struct Case {
        std::string kind;
        std::size_t good;  // chunks before the failure
        std::string error;
        bool more_after = false;
    } cases[] = {
        {"bad_crc", 4, failure + "response error"},
        {"cut", 4, failure + "response error"},
        {"exception", 2, failure + "service error"},
        {"oversized", 2, failure + "response error"},
        {"short_length", 2, failure + "response error"},
    };
    for (const auto& c : cases) {
        backend.script({frames(bedrock_fixture(c.kind), 4096)});
        auto chunks = run_chat(request());
        ASSERT_TRUE(chunks) << c.kind;
        ASSERT_EQ(chunks->size(), c.good + 1) << c.kind;
        EXPECT_EQ(std::vector<std::string>(chunks->begin(), chunks->begin() + static_cast<long>(c.good)),
                  std::vector<std::string>(good_chunks.begin(), good_chunks.begin() + static_cast<long>(c.good)))
            << c.kind;
        EXPECT_EQ(chunks->back(), c.error) << c.kind;
    }
}

TEST_F(ModelClientBedrock, DecoderChecksLengthsBeforeWaitingForThem) {
    auto fixture = bedrock_fixture("oversized");
    EventStreamDecoder decoder;
    decoder.feed(fixture);
    int messages = 0;
    for (;;) {
        auto next = decoder.next();
        if (!next) {
            EXPECT_EQ(next.error().text, "message length 17825792 out of range");
            break;
        }
        ASSERT_TRUE(*next);
        ++messages;
    }
    EXPECT_EQ(messages, 2);
    EXPECT_EQ(decoder.buffered(), 0u);
    EXPECT_FALSE(decoder.next());  // stays failed

    // A prelude alone, byte by byte: nothing until it is complete, and a message built here reads back.
    auto encoded = encode_event_stream_message({{":event-type", 7, "messageStop"}, {"n", 4, std::string(4, '\1')}},
                                               R"({"stopReason":"tool_use"})");
    EventStreamDecoder split;
    for (std::size_t i = 0; i + 1 < encoded.size(); ++i) {
        split.feed(std::string_view(encoded).substr(i, 1));
        ASSERT_TRUE(split.next()) << i;
        ASSERT_FALSE(*split.next()) << i;
    }
    split.feed(std::string_view(encoded).substr(encoded.size() - 1));
    auto m = split.next();
    ASSERT_TRUE(m && *m);
    EXPECT_EQ((*m)->header(":event-type"), "messageStop");
    EXPECT_EQ((*m)->payload, R"({"stopReason":"tool_use"})");
    EXPECT_EQ(chunk_shown(*bedrock_event_item("messageStop", (*m)->payload)), R"({"event_name":"stop","stop_reason":"tool_use"})");
}

TEST_F(ModelClientBedrock, RequestBodyAndFailuresOfTheRoad) {
    auto r = request("global.m");
    r.model.max_tokens.reset();
    r.model.messages = {message("system", std::string("one")),
                        message("system", std::vector{text_block("a"), image_block("data:image/png;base64,AA=="), text_block("b")}),
                        message("user", std::vector{text_block("t1"), image_block("data:image/JPEG;base64,QUJD"), text_block("t2")})};
    auto body = bedrock_request_body(r);
    ASSERT_TRUE(body);
    EXPECT_EQ(write_request_body(*body),
              R"({"messages":[{"role":"user","content":[{"text":"t1"}]},)"
              R"({"role":"user","content":[{"image":{"format":"jpeg","source":{"bytes":"QUJD","s3Location":null}}}]},)"
              R"({"role":"user","content":[{"text":"t2"}]}],"system":[{"text":"one"},{"text":"a\nb"}]})");
    r.multimodal = false;
    EXPECT_EQ(write_request_body(*bedrock_request_body(r)),
              R"({"messages":[{"role":"user","content":[{"text":"t1\nt2"}]}],"system":[{"text":"one"},{"text":"a\nb"}]})");

    r.multimodal = true;
    r.model.messages = {message("user", std::vector{image_block("data:image/jpg;base64,QUJD")})};
    EXPECT_EQ(bedrock_request_body(r).error(), LLMClientError::failure("Unknown Image Format \"jpg\""));
    r.model.messages = {message("user", std::vector{image_block("data:image/png;base64,@@")})};
    EXPECT_EQ(bedrock_request_body(r).error().status_code(), 985);

    // The road's own failures are reported once to the metrics callback.
    struct Case {
        const char* what;
        std::optional<std::string> region;
        std::optional<std::string> sk;
        std::optional<Step> reply;
        std::string error;
    } cases[] = {
        {"no region", std::nullopt, "SECRET", std::nullopt, "region is empty"},
        {"no secret", "us-west-2", std::nullopt, std::nullopt, "sk is empty"},
        {"refused", "us-west-2", "SECRET",
         Step{Step::Mode::respond, 403, {}, {{std::chrono::milliseconds(0), R"({"message":"signature mismatch"})"}}},
         "signature mismatch"},
    };
    for (const auto& c : cases) {
        records.clear();
        client.region = c.region;
        client.sk = c.sk;
        if (c.reply) backend.script({*c.reply});
        auto failed = run_chat(request());
        ASSERT_FALSE(failed) << c.what;
        EXPECT_EQ(failed.error(), LLMClientError::failure(c.error)) << c.what;
        ASSERT_EQ(records.size(), 1u) << c.what;
        EXPECT_EQ(records[0].http_url, "aws");
        EXPECT_EQ(records[0].err_code, 985);
        EXPECT_EQ(records[0].error_msg, c.error);
    }
}

TEST(ModelClientSigV4, MatchesTheReference) {
    const auto now = std::chrono::sys_days{std::chrono::year{2015} / 8 / 30} + std::chrono::hours(12) +
                     std::chrono::minutes(36);
    struct Case {
        std::string method;
        std::string url;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string payload;
        std::optional<std::string> token;
    } cases[] = {
        {"GET", "https://bedrock.us-east-1.amazonaws.com/foundation-models", {{"host", "bedrock.us-east-1.amazonaws.com"}}, "",
         std::nullopt},
        {"POST", "https://example.amazonaws.com/model/global.a%3Ab/converse-stream?b=2&a=1&a=0&c=x%20y",
         {{"host", "example.amazonaws.com"}, {"content-type", "application/json"}, {"X-Custom", "  a   b  "}},
         R"({"messages":[]})", "TOKEN"},
        {"GET", "http://127.0.0.1:8080", {{"host", "127.0.0.1:8080"}}, "", std::nullopt},
    };
    for (const auto& c : cases) {
        http::HeaderMap headers;
        bj::array listed;
        for (const auto& [n, v] : c.headers) {
            headers.insert(n, v);
            listed.push_back(bj::array{bj::value(n), bj::value(v)});
        }
        AwsCredentials credentials{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", c.token};
        auto signature = sign_v4({c.method, c.url, &headers, c.payload}, credentials, "us-east-1", "bedrock", now);
        ASSERT_TRUE(signature);
        EXPECT_EQ(signature->get("x-amz-date"), "20150830T123600Z");
        bj::object input{{"method", c.method},   {"url", c.url},
                         {"headers", listed},    {"payload", c.payload},
                         {"access_key", "AKIDEXAMPLE"},
                         {"secret_key", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"},
                         {"session_token", c.token ? bj::value(*c.token) : bj::value(nullptr)},
                         {"region", "us-east-1"}, {"service", "bedrock"},
                         {"amz_date", "20150830T123600Z"}};
        EXPECT_EQ(signature->get("authorization"), run_script("sigv4_reference.py", "", json::to_text(input))) << c.url;
        EXPECT_EQ(signature->contains("x-amz-security-token"), c.token.has_value());
    }
    EXPECT_EQ(url_host("http://127.0.0.1:8080/x"), "127.0.0.1:8080");
    EXPECT_EQ(url_host("https://h.example/x"), "h.example");
    EXPECT_FALSE(url_host("not a url"));
}

}  // namespace
}  // namespace corvo::model_client_test
