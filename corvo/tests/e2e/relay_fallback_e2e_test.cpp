// The relay tunnel's HTTP fallback through corvo-host: with the fallback on in the IDE's dynamic
// configuration, the relay's WebSocket goes away during a cloud chat on a user-configured model,
// and the tunnel goes on over GetPending and SubmitMessage to the relay's HTTP side.
#include "e2e_support.hpp"
#include "http/mock_backend.hpp"
#include "relay_chat_host.hpp"
#include "scripted_relay.hpp"

#include <boost/json.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace corvo::e2e {
namespace {

// The mocks of a fallback run: the user's model endpoint (six events), the relay's WebSocket,
// which the relay ends once the cloud turn starts, and the relay's HTTP side, which offers the
// model request once.
struct FallbackScene {
    explicit FallbackScene(int flush_interval_ms) {
        std::string events;
        for (int i = 1; i <= 6; ++i) events += "data: {\"n\":" + std::to_string(i) + "}\n\n";
        events += "data: [DONE]\n\n";
        endpoint.route([events](const http_test::RecordedRequest&) -> std::optional<http_test::Step> {
            return http_test::sse({events});
        });
        const std::string open = json::serialize(json::object{
            {"id", "r1"},
            {"method", "sse.open"},
            {"params",
             {{"payload", {{"http", {{"url", endpoint.url() + "/v1/chat"}, {"method", "POST"}, {"headers", json::object()}}}}}}},
            {"status", "pending"},
            {"created_at", 1}});
        agent.route([this, open](const http_test::RecordedRequest& r) -> std::optional<http_test::Step> {
            if (r.target.ends_with("/pending")) {
                if (++polls == 1) return http_test::json_reply(200, R"({"requests":[)" + open + "]}");
                return http_test::json_reply(200, R"({"requests":[]})");
            }
            if (r.target.ends_with("/messages")) return http_test::json_reply(200, R"({"results":[]})");
            if (r.target != "/api/agent/v3/create_agent_task") return http_test::json_reply(200, "{}");
            // The relay ends the WebSocket; the turn ends a while later.
            closing = std::thread([this] {
                if (relay.connected()) relay.close();
            });
            auto done = http_test::sse({"event: turn_completion\ndata: {\"agent_type\":\"chat\",\"agent_run_id\":\"r\",\"task_completion\":true}\n\n"});
            done.chunks.front().delay = std::chrono::seconds(4);
            return done;
        });
        options.env = {{"VEMO_FORCE_TASK_STRATEGY", "cloud"}, {"no_proxy", "127.0.0.1"}, {"NO_PROXY", "127.0.0.1"}};
        options.boot_config = boot_record_with_gateway(agent.url());
        (*options.boot_config)["ws"].as_object()["domain"] = relay.url();
        options.commands = json::object{
            {"kesto.common.getDynamicConfig",
             json::object{{"kestoApp", json::object{{"featureGates", json::object{{"enableRemoteDCDNDomain", true}}},
                                                    {"customModelFallbackConfig",
                                                     json::object{{"enabled", true},
                                                                  {"pollInterval", 100},
                                                                  {"flushInterval", flush_interval_ms},
                                                                  {"flushCountThreshold", 5},
                                                                  {"maxSendRetries", 5}}}}}}}};
    }
    ~FallbackScene() {
        if (closing.joinable()) closing.join();
    }
    // Runs the chat on the user's model; the notifications the IDE got.
    std::size_t chat(RelayChatHost& host) {
        auto replies = host.chat_from_ide(json::object{{"provider", "openai"},  {"is_preset", false},       {"config_name", "mine"},
                                              {"config_source", 2},    {"model_name", "my-model"}, {"display_model_name", "my-model"},
                                              {"base_url", endpoint.url()}, {"ak", "sk-relay-test"}, {"use_remote_service", false}});
        if (closing.joinable()) closing.join();
        return replies;
    }
    std::string tunnel_id() const {
        const std::string target = relay.header(":target").value_or("");
        const auto at = target.find("/tunnel/");
        return at == std::string::npos ? std::string() : target.substr(at + 8, 36);
    }
    // The messages of each SubmitMessage, in order.
    std::vector<json::array> batches(const std::string& id) const {
        std::vector<json::array> out;
        for (const auto& r : agent.requests())
            if (r.method == "POST" && r.target == "/custom_model/tunnel/" + id + "/messages")
                out.push_back(json::parse(r.body).at("messages").as_array());
        return out;
    }
    int pending_polls(const std::string& id) const {
        int n = 0;
        for (const auto& r : agent.requests())
            if (r.method == "GET" && r.target == "/custom_model/tunnel/" + id + "/pending") ++n;
        return n;
    }

    http_test::MockBackend endpoint;
    ScriptedRelay relay;
    http_test::MockBackend agent;  // the gateway, the agent server and the relay's HTTP side
    std::thread closing;
    std::atomic<int> polls{0};
    HostOptions options;
};

TEST(RelayFallbackE2E, WithTheWebSocketRefusedTheTunnelServesTheRelayOverHttp) {
    FallbackScene scene(60000);
    RelayChatHost host(scene.options);
    EXPECT_GT(scene.chat(host), 0u) << host.stderr_text();
    ASSERT_TRUE(scene.relay.connected()) << host.stderr_text();
    const std::string tunnel_id = scene.tunnel_id();
    ASSERT_EQ(tunnel_id.size(), 36u) << scene.relay.header(":target").value_or("");

    EXPECT_GT(scene.pending_polls(tunnel_id), 0) << host.stderr_text();
    // The open's answer alone, the six deltas in one SubmitMessage, then the end.
    const auto batches = scene.batches(tunnel_id);
    ASSERT_EQ(batches.size(), 3u) << host.stderr_text();
    EXPECT_EQ(batches[0].at(0).at("id"), "r1");
    EXPECT_EQ(batches[0].at(0).at("result").at("status"), "opened");
    ASSERT_EQ(batches[1].size(), 6u);
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(batches[1].at(i).at("method"), "sse.delta");
        EXPECT_EQ(batches[1].at(i).at("params").at("seq"), i + 1);
    }
    EXPECT_EQ(batches[2].at(0).at("method"), "sse.end");
    EXPECT_EQ(scene.endpoint.requests().size(), 1u);
    EXPECT_EQ(host.finish(), 0);
}

// Once no stream is left, a flush tick tries the WebSocket again: with the relay taking it back,
// the tunnel leaves the HTTP mode, stops polling and opens nothing again.
TEST(RelayFallbackE2E, WhenTheWebSocketComesBackTheTunnelLeavesTheHttpMode) {
    FallbackScene scene(1000);
    RelayChatHost host(scene.options);
    EXPECT_GT(scene.chat(host), 0u) << host.stderr_text();
    ASSERT_TRUE(scene.relay.connected()) << host.stderr_text();
    const std::string tunnel_id = scene.tunnel_id();
    ASSERT_EQ(tunnel_id.size(), 36u);

    scene.relay.accept_next();
    ASSERT_TRUE(scene.relay.connected()) << host.stderr_text();
    EXPECT_EQ(scene.tunnel_id(), tunnel_id);
    // The whole answer went over HTTP before.
    std::size_t deltas = 0;
    bool ended = false;
    for (const auto& batch : scene.batches(tunnel_id))
        for (const auto& message : batch) {
            const auto* method = message.as_object().if_contains("method");
            if (method && *method == "sse.delta") ++deltas;
            if (method && *method == "sse.end") ended = true;
        }
    EXPECT_EQ(deltas, 6u);
    EXPECT_TRUE(ended);
    // Back on the WebSocket: no message about a stream, and the relay's pings are answered.
    const int polls_at_return = scene.pending_polls(tunnel_id);
    EXPECT_EQ(scene.relay.next_within(std::chrono::milliseconds(600)), std::nullopt);
    scene.relay.send(R"({"jsonrpc":"2.0","id":"p1","method":"rpc.ping","params":{"timestamp":7}})");
    auto pong = scene.relay.next_within(std::chrono::seconds(10));
    ASSERT_TRUE(pong) << host.stderr_text();
    EXPECT_EQ(pong->at("result").at("status"), "pong");
    // At most a poll that was already on its way.
    EXPECT_LE(scene.pending_polls(tunnel_id) - polls_at_return, 1) << host.stderr_text();
    EXPECT_EQ(scene.endpoint.requests().size(), 1u);
    EXPECT_TRUE(host.stderr_text().find("WebSocket restored successfully") != std::string::npos) << host.stderr_text();
    EXPECT_EQ(host.finish(), 0);
}

}  // namespace
}  // namespace corvo::e2e
