#pragma once
// Requests to one service through corvo-host, as the IDE sends them, and the replies they get.

#include "e2e_support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvo::e2e {

// The built-in boot record's user, so the router answers without its boot wait.
inline json::object user_request(std::string service, std::string method, json::value data) {
    auto envelope = request_envelope(std::move(service), std::move(method));
    envelope["data"] = std::move(data);
    envelope["user_info"].as_object()["user_id"] = "10001";
    return envelope;
}

inline json::object rpc_call(int id, const char* method, json::object envelope) {
    json::object packet{{"packet_type", "request"}, {"channel_id", "c" + std::to_string(id)}, {"params", std::move(envelope)}};
    return {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", json::array{std::move(packet)}}};
}

// The one reply of a "request" call.
inline std::string reply_of(IpcHost& host, int id, json::object envelope) {
    auto response = host.call(rpc_call(id, "request", std::move(envelope)));
    const auto* result = response.if_contains("result");
    if (!result || !result->is_object() || !result->as_object().contains("params"))
        return "no reply: " + json::serialize(response) + "\nstderr:\n" + host.child().stderr_text();
    return json::serialize(result->at("params"));
}

// Every reply of a "request_stream" call, in order.
inline std::vector<std::string> stream_of(IpcHost& host, int id, json::object envelope) {
    auto run = host.call_stream(rpc_call(id, "request_stream", std::move(envelope)));
    std::vector<std::string> out;
    for (const auto& n : run.notifications) {
        const auto& data = n.at("params").at("data");
        if (data.is_object() && data.as_object().contains("params")) out.push_back(json::serialize(data.at("params")));
    }
    return out;
}

// A request and the one reply the IDE must get for it.
struct ExpectedReply {
    json::object request;
    std::string reply;
};

// Sends each request over an upgraded WebSocket connection and checks that exactly its reply comes
// back as one text message, and nothing after the last.
inline void expect_ws_replies(WsHost& host, WsClient& client, const std::vector<ExpectedReply>& cases) {
    for (const auto& c : cases) {
        ASSERT_FALSE(client.write_text(json::serialize(c.request)));
        auto reply = client.read();
        ASSERT_FALSE(reply.error) << reply.error.message() << "\n" << host.child().stderr_text();
        EXPECT_TRUE(reply.is_text);
        EXPECT_EQ(reply.text, c.reply) << json::serialize(c.request);
    }
    EXPECT_TRUE(client.read(std::chrono::milliseconds(300)).error) << "a further message arrived";
}

}  // namespace corvo::e2e
