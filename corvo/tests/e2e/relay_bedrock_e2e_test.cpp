// The relay tunnel's Bedrock road through corvo-host: an "sse.open" marked "X-Model-Provider: aws"
// reaches a Bedrock-style server on 127.0.0.1 as a signed ConverseStream call, and its events come
// back to the scripted relay as numbered "sse.delta" notifications and one "sse.end".
#include "http/mock_backend.hpp"
#include "infrastructure/llm_client/aws_event_stream.hpp"
#include "relay_chat_host.hpp"
#include "scripted_relay.hpp"

#include <boost/json.hpp>

#include <gtest/gtest.h>

namespace corvo::e2e {
namespace {

std::string bedrock_event(std::string_view type, const json::value& payload) {
    return llm_client::encode_event_stream_message(
        {{":message-type", 7, "event"}, {":event-type", 7, std::string(type)}, {":content-type", 7, "application/json"}},
        json::serialize(payload));
}

std::string bedrock_open_text(const std::string& id) {
    const json::object params{
        {"payload",
         {{"http",
           {{"url", "https://bedrock.invalid/v1/chat/completions"},
            {"method", "POST"},
            {"headers",
             {{"X-Model-Provider", "aws"},
              {"Authorization", "Bearer AKIDRELAY"},
              {"X-Model-Sk", "sk-bedrock-secret"},
              {"X-Model-Region", "us-west-2"}}},
            {"body", {{"model", "anthropic.claude-x"}, {"messages", json::array{{{"role", "user"}, {"content", "hi"}}}}}}}}}},
        {"meta", {{"trace_id", id}}}};
    return json::serialize(json::object{{"jsonrpc", "2.0"}, {"id", id}, {"method", "sse.open"}, {"params", params}});
}

TEST(RelayBedrockE2E, AnAwsStreamReachesBedrockSignedAndComesBackAsNumberedDeltas) {
    http_test::MockBackend bedrock;
    bedrock.route([](const http_test::RecordedRequest&) -> std::optional<http_test::Step> {
        http_test::Step s;
        s.headers.emplace_back("Content-Type", "application/vnd.amazon.eventstream");
        for (const auto& frame :
             {bedrock_event("contentBlockDelta", {{"contentBlockIndex", 0}, {"delta", {{"text", "Hel"}}}}),
              bedrock_event("contentBlockDelta", {{"contentBlockIndex", 0}, {"delta", {{"text", "lo"}}}}),
              bedrock_event("messageStop", {{"stopReason", "end_turn"}})})
            s.chunks.push_back({std::chrono::milliseconds(0), frame});
        return s;
    });
    ScriptedRelay relay;
    std::vector<json::object> got;
    http_test::MockBackend agent;
    agent.route([&](const http_test::RecordedRequest& r) -> std::optional<http_test::Step> {
        if (r.target != "/api/agent/v3/create_agent_task") return http_test::json_reply(200, "{}");
        if (relay.connected()) {
            relay.send(bedrock_open_text("o1"));
            got = relay.read_until([](const auto& m) { return stream_closed(m, stream_of(answer_to(m, "o1"))); });
        }
        return http_test::sse({relay_turn_done});
    });
    auto options = relay_host(agent.url(), relay.url());
    options.env["CORVO_BEDROCK_RUNTIME_ENDPOINT"] = bedrock.url() + "/{region}";
    // The host's own session token belongs to the host's keys, not to the relay's.
    options.env["AWS_SESSION_TOKEN"] = "host-session-token";
    RelayChatHost host(options);
    auto replies = host.chat(user_model(agent.url()));
    ASSERT_TRUE(relay.connected()) << host.stderr_text();

    const std::string id = stream_of(answer_to(got, "o1"));
    ASSERT_FALSE(id.empty()) << host.stderr_text();
    auto pieces = of_stream(got, id);
    ASSERT_EQ(pieces.size(), 4u) << host.stderr_text();
    const char* contents[] = {"Hel", "lo"};
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const auto& params = pieces[i].at("params");
        EXPECT_EQ(pieces[i].at("method"), "sse.delta");
        EXPECT_EQ(params.at("seq"), i < 2 ? i + 1 : 2);
        EXPECT_EQ(params.at("event"), "message");
        const auto& choice = params.at("payload").at("choices").at(0);
        if (i < 2) EXPECT_EQ(choice.at("delta").at("content"), contents[i]);
        else EXPECT_EQ(choice.at("finish_reason"), "end_turn");
        EXPECT_EQ(params.at("payload").at("model"), "anthropic.claude-x");
    }
    EXPECT_EQ(pieces[3].at("method"), "sse.end");
    EXPECT_EQ(pieces[3].at("params").at("finish_reason"), "end_turn");
    EXPECT_EQ(pieces[3].at("params").at("last_seq"), 2);

    auto calls = bedrock.requests();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].target, "/us-west-2/model/global.anthropic.claude-x/converse-stream");
    EXPECT_TRUE(calls[0].header("authorization")->starts_with("AWS4-HMAC-SHA256 Credential=AKIDRELAY/"));
    EXPECT_EQ(calls[0].header("x-amz-security-token"), std::nullopt);
    EXPECT_EQ(host.finish(), 0);
    EXPECT_EQ(host.stderr_text().find("sk-bedrock-secret"), std::string::npos);
}

}  // namespace
}  // namespace corvo::e2e
