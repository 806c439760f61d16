// Tokens never reach any output, even with every log line switched on.
#include "e2e_support.hpp"

#include <gtest/gtest.h>

namespace corvo::e2e {
namespace {

// Each token is long and mixed enough that finding it in captured output means the token itself
// was printed.
constexpr const char* user_token = "usrTok-Zq81vX3mKp";
constexpr const char* ws_token = "wsTok-Lr62cNb09T";

// Does not stop the test, so one leak does not hide the checks that follow; npos means that the
// secret occurs nowhere in the text.
void expect_absent(const std::string& output, const char* secret, const char* where) {
    EXPECT_EQ(output.find(secret), std::string::npos) << secret << " appears in " << where;
}

// Sends three envelopes that carry the token, each once as a plain call and once as a stream,
// gathers what the host wrote, and searches both outputs at the end.
TEST(SecretsE2E, IpcCallsNeverPrintTheUserToken) {
    IpcHost host(std::map<std::string, std::string>{{"KESTO_CORVO_LOG_LEVEL", "trace"}});
    auto packet = [](json::value params, const char* session) {
        return json::object{{"packet_type", "request"}, {"channel_id", "c"}, {"session_id", session}, {"params", params}};
    };
    auto ping = request_envelope("healthcheck", "ping", user_token);
    auto unknown = request_envelope("somewhere", "m", user_token);
    auto broken = request_envelope("healthcheck", "ping", user_token);
    // The token stays in the same user_info record as the changed field, so error text that quoted
    // the record would show it.
    broken["user_info"].as_object()["is_internal"] = "true";
    int id = 0;
    std::vector<std::string> lines;
    for (const auto& params : {ping, unknown, broken}) {
        auto response = host.call(json::object{{"jsonrpc", "2.0"}, {"id", ++id}, {"method", "request"},
                                               {"params", json::array{packet(params, "s1")}}},
                                  &lines);
        // Even the unknown service and the broken envelope are answered with a result, so their
        // failure text is part of what gets searched.
        EXPECT_TRUE(response.contains("result")) << json::serialize(response);
        lines.push_back(json::serialize(response));
        auto run = host.call_stream(json::object{{"jsonrpc", "2.0"}, {"id", ++id}, {"method", "request_stream"},
                                                 {"params", json::object{{"packet", packet(params, "s2")}}}});
        EXPECT_EQ(run.notifications.size(), 2u);
        lines.push_back(json::serialize(run.response));
        for (const auto& n : run.notifications) lines.push_back(json::serialize(n));
    }
    ASSERT_EQ(host.finish(), 0);
    // Read after the host has ended, so that lines written during shutdown are searched as well.
    for (auto& line : host.child().read_remaining_lines(1s)) lines.push_back(std::move(line));
    std::string out;
    for (const auto& line : lines) out += line + "\n";
    auto notes = host.child().stderr_text();
    // the run really logged at trace level
    EXPECT_NE(notes.find("[RPC] request called!"), std::string::npos) << notes;
    expect_absent(out, user_token, "standard output");
    expect_absent(notes, user_token, "standard error");
}

TEST(SecretsE2E, WebSocketSessionsNeverPrintEitherToken) {
    WsHost host(ws_token, {{"KESTO_CORVO_LOG_LEVEL", "trace"}});
    {
        // The token is right here and the same header is accepted below, so it is the Origin that
        // gets this handshake refused, on a path that has also seen the token.
        WsClient refused(host.port());
        EXPECT_TRUE(refused.handshake({{"Authorization", std::string("Bearer ") + ws_token},
                                       {"Origin", "http://localhost"}}));
    }
    {
        WsClient client(host.port());
        ASSERT_FALSE(client.handshake({{"Authorization", std::string("Bearer ") + ws_token}}))
            << host.child().stderr_text();
        ASSERT_FALSE(client.write_text(json::serialize(request_envelope("healthcheck", "ping", user_token))));
        EXPECT_FALSE(client.read().error);
        // The second request goes as binary MessagePack, so both decoders handle a message with
        // the token in it.
        ASSERT_FALSE(client.write_binary(to_msgpack(request_envelope("elsewhere", "m", user_token))));
        EXPECT_FALSE(client.read().error);
        // a request that fails to decode ends the connection; its text must not be echoed in a log
        auto broken = request_envelope("healthcheck", "ping", user_token);
        broken["user_info"].as_object().erase("name");
        ASSERT_FALSE(client.write_text(json::serialize(broken)));
        EXPECT_TRUE(client.read().error);
    }
    ASSERT_EQ(host.stop(), 0);
    std::string out;
    for (const auto& line : host.child().read_remaining_lines(1s)) out += line + "\n";
    auto notes = host.child().stderr_text();
    // Without this check an empty log would pass the searches below.
    EXPECT_NE(notes.find("[WebSocketTransport] message incoming"), std::string::npos) << notes;
    for (const char* secret : {user_token, ws_token}) {
        expect_absent(out, secret, "standard output");
        expect_absent(notes, secret, "standard error");
    }
}

}  // namespace
}  // namespace corvo::e2e
