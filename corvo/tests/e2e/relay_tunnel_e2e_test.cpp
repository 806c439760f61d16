// The relay tunnel through corvo-host: a cloud chat on a user-configured model opens the tunnel
// (through the host's network stack, or with --direct-network the library's own client) to a
// scripted relay on 127.0.0.1, which then drives model requests against a mock endpoint.
#include "e2e_support.hpp"
#include "handler_calls.hpp"
#include "http/mock_backend.hpp"
#include "relay_chat_host.hpp"
#include "scripted_relay.hpp"

#include <boost/json.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <thread>

namespace corvo::e2e {
namespace {

// "sse.open" as the relay writes it: the body's bytes as given.
std::string open_text(const std::string& id, const std::string& url, const std::string& body = R"({"model":"m","temperature":1.0})") {
    return R"({"jsonrpc":"2.0","id":")" + id + R"(","method":"sse.open","params":{"payload":{"http":{"url":")" + url +
           R"(","method":"POST","headers":{"content-type":"application/json","authorization":"Bearer sk-relay-secret"},"body":)" +
           body + R"(}},"meta":{"trace_id":")" + id + R"("}}})";
}

// What the relay saw while the chat's task ran: the script's messages by step.
struct RelayRun {
    std::vector<json::object> three, silent_and_ping, failures, cancel;
    std::string three_id, flowing_id, cancelled_id;
};

// The model endpoint's routes: three events; never a head; 404; 503; one event then silence.
void serve_endpoint(http_test::MockBackend& endpoint) {
    endpoint.route([](const http_test::RecordedRequest& r) -> std::optional<http_test::Step> {
        if (r.target == "/three")
            return http_test::sse({"data: {\"n\":1}\n\n", "event: delta\ndata: {\"n\":2}\n\n", "data: not json\n\n",
                                   "data:  [DONE] \n\n"});
        if (r.target == "/silent") {
            http_test::Step silent;
            silent.mode = http_test::Step::Mode::no_head;
            return silent;
        }
        if (r.target == "/missing") return http_test::json_reply(404, R"({"error":"nope"})");
        if (r.target == "/busy") return http_test::json_reply(503, "busy");
        if (r.target == "/stall") return http_test::sse({"data: {\"n\":1}\n\n"}, http_test::Step::End::stall);
        return http_test::json_reply(500, "unexpected");
    });
}

RelayRun drive(ScriptedRelay& relay, const std::string& endpoint) {
    RelayRun run;
    if (!relay.connected()) return run;
    // Three events and "[DONE]".
    relay.send(open_text("o1", endpoint + "/three"));
    run.three = relay.read_until([](const auto& got) { return stream_closed(got, stream_of(answer_to(got, "o1"))); });
    run.three_id = stream_of(answer_to(run.three, "o1"));

    // An upstream that never answers holds up neither pings nor another stream.
    relay.send(open_text("o2", endpoint + "/silent"));
    relay.send(R"({"jsonrpc":"2.0","id":"p1","method":"rpc.ping","params":{"timestamp":42,"meta":{"k":"v"}}})");
    relay.send(open_text("o3", endpoint + "/three"));
    run.silent_and_ping = relay.read_until([](const auto& got) {
        return answer_to(got, "p1") && stream_closed(got, stream_of(answer_to(got, "o3")));
    });
    run.flowing_id = stream_of(answer_to(run.silent_and_ping, "o3"));

    // Upstream failures and a scheme other than http(s).
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor gone(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const std::string refused = "http://127.0.0.1:" + std::to_string(gone.local_endpoint().port());
    gone.close();
    relay.send(open_text("f1", endpoint + "/missing"));
    relay.send(open_text("f2", endpoint + "/busy"));
    relay.send(open_text("f3", refused + "/v1"));
    relay.send(open_text("f4", "file:///etc/passwd"));
    run.failures = relay.read_until([](const auto& got) {
        return answer_to(got, "f1") && answer_to(got, "f2") && answer_to(got, "f3") && answer_to(got, "f4");
    });

    // A cancel mid-stream, and one of a stream that does not exist.
    relay.send(open_text("o4", endpoint + "/stall"));
    auto opened = relay.read_until([](const auto& got) {
        const std::string id = stream_of(answer_to(got, "o4"));
        return !id.empty() && !of_stream(got, id).empty();
    });
    run.cancelled_id = stream_of(answer_to(opened, "o4"));
    relay.send(R"({"jsonrpc":"2.0","id":"c1","method":"sse.cancel","params":{"target_id":")" + run.cancelled_id + R"("}})");
    relay.send(R"({"jsonrpc":"2.0","id":"c2","method":"sse.cancel","params":{"target_id":"stream_none"}})");
    run.cancel = relay.read_until([id = run.cancelled_id](const auto& got) {
        return answer_to(got, "c1") && answer_to(got, "c2") && stream_closed(got, id);
    });
    run.cancel.insert(run.cancel.begin(), opened.begin(), opened.end());
    return run;
}

TEST(RelayTunnelE2E, TheRelayDrivesModelRequestsThroughTheHostNetwork) {
    http_test::MockBackend endpoint;
    serve_endpoint(endpoint);
    ScriptedRelay relay;
    RelayRun run;
    http_test::MockBackend agent;
    agent.route([&](const http_test::RecordedRequest& r) -> std::optional<http_test::Step> {
        if (r.target != "/api/agent/v3/create_agent_task") return http_test::json_reply(200, "{}");
        run = drive(relay, endpoint.url());
        return http_test::sse({relay_turn_done});
    });
    RelayChatHost host(relay_host(agent.url(), relay.url()));
    auto replies = host.chat(user_model(endpoint.url()));
    ASSERT_FALSE(replies.empty()) << host.stderr_text();
    ASSERT_TRUE(relay.connected()) << host.stderr_text();

    // The handshake went through the host's network stack.
    EXPECT_EQ(relay.header("sec-websocket-protocol"), std::optional<std::string>("jsonrpc-2.0"));
    EXPECT_EQ(relay.header("x-bridge-transport"), std::optional<std::string>("zuka"));
    EXPECT_EQ(relay.header("user-agent"), std::optional<std::string>("VemoClient/Pylox"));
    EXPECT_TRUE(relay.header(":target")->ends_with("?http_fallback=true"));

    // Opened, three numbered pieces (the one that is no JSON as a text), ended by "[DONE]".
    const auto* opened = answer_to(run.three, "o1");
    ASSERT_NE(opened, nullptr) << host.stderr_text();
    EXPECT_EQ(json::serialize(opened->at("result")),
              R"({"stream_id":")" + run.three_id + R"(","status":"opened","meta":{"trace_id":"o1"}})");
    auto pieces = of_stream(run.three, run.three_id);
    ASSERT_EQ(pieces.size(), 4u);
    const char* events[] = {"message", "delta", "message"};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(pieces[i].at("method"), "sse.delta");
        EXPECT_EQ(pieces[i].at("params").at("seq"), i + 1);
        EXPECT_EQ(pieces[i].at("params").at("event"), events[i]);
        EXPECT_EQ(pieces[i].at("params").at("meta").at("trace_id"), "o1");
    }
    EXPECT_EQ(pieces[2].at("params").at("payload"), "not json");
    EXPECT_EQ(json::serialize(pieces[3].at("params")),
              R"({"stream_id":")" + run.three_id + R"(","last_seq":3,"finish_reason":"done","meta":{"trace_id":"o1"}})");
    // The endpoint got the relay's body byte for byte and its headers.
    auto calls = endpoint.requests();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls[0].body, R"({"model":"m","temperature":1.0})");
    EXPECT_EQ(calls[0].header("authorization"), std::optional<std::string>("Bearer sk-relay-secret"));

    // The silent upstream left the ping and the other stream to flow.
    const auto* pong = answer_to(run.silent_and_ping, "p1");
    ASSERT_NE(pong, nullptr);
    EXPECT_EQ(pong->at("result").at("timestamp"), 42);
    EXPECT_EQ(pong->at("result").at("status"), "pong");
    EXPECT_EQ(pong->at("result").at("meta").at("k"), "v");
    EXPECT_EQ(answer_to(run.silent_and_ping, "o2"), nullptr);
    EXPECT_EQ(of_stream(run.silent_and_ping, run.flowing_id).size(), 4u);

    struct Failure {
        const char* id;
        std::int64_t code;
        const char* message;
    };
    for (const Failure& f : {Failure{"f1", -32400, "404 Not Found"}, Failure{"f2", -32500, "503 Service Unavailable"},
                             Failure{"f3", -33000, "Proxy handler error"}, Failure{"f4", -33000, "Proxy handler error"}}) {
        SCOPED_TRACE(f.id);
        const auto* failed = answer_to(run.failures, f.id);
        ASSERT_NE(failed, nullptr);
        EXPECT_EQ(failed->at("error").at("code"), f.code);
        EXPECT_EQ(failed->at("error").at("message"), f.message);
    }
    EXPECT_EQ(answer_to(run.failures, "f1")->at("error").at("data").at("body"), R"({"error":"nope"})");

    const auto* cancelled = answer_to(run.cancel, "c1");
    ASSERT_NE(cancelled, nullptr);
    EXPECT_EQ(json::serialize(cancelled->at("result")),
              R"({"cancelled":true,"target_id":")" + run.cancelled_id + R"(","meta":{}})");
    auto ended = of_stream(run.cancel, run.cancelled_id);
    ASSERT_EQ(ended.size(), 2u);
    EXPECT_EQ(ended[1].at("method"), "sse.error");
    EXPECT_EQ(ended[1].at("params").at("code"), -32800);
    const std::string text(ended[1].at("params").at("message").as_string());
    EXPECT_TRUE(text.starts_with("Stream cancelled by server after processing 1 messages in ")) << text;
    EXPECT_NE(text.find("(avg_rate: "), std::string::npos) << text;
    const auto* unknown = answer_to(run.cancel, "c2");
    ASSERT_NE(unknown, nullptr);
    EXPECT_EQ(json::serialize(unknown->at("error")),
              R"({"code":-32602,"message":"Stream not found","data":{"stream_id":"stream_none"}})");

    EXPECT_EQ(host.finish(), 0);
    EXPECT_EQ(host.stderr_text().find("sk-relay-secret"), std::string::npos);
}

// Without the host's table the library's own client carries the tunnel.
TEST(RelayTunnelE2E, WithDirectNetworkTheLibrarysOwnClientCarriesTheTunnel) {
    http_test::MockBackend endpoint;
    serve_endpoint(endpoint);
    ScriptedRelay relay;
    std::vector<json::object> three;
    http_test::MockBackend agent;
    agent.route([&](const http_test::RecordedRequest& r) -> std::optional<http_test::Step> {
        if (r.target != "/api/agent/v3/create_agent_task") return http_test::json_reply(200, "{}");
        if (relay.connected()) {
            relay.send(open_text("o1", endpoint.url() + "/three"));
            three = relay.read_until([](const auto& got) { return stream_closed(got, stream_of(answer_to(got, "o1"))); });
        }
        return http_test::sse({relay_turn_done});
    });
    auto options = relay_host(agent.url(), relay.url());
    options.extra_args.push_back("--direct-network");
    RelayChatHost host(options);
    auto replies = host.chat(user_model(endpoint.url()));
    ASSERT_TRUE(relay.connected()) << host.stderr_text();
    EXPECT_EQ(relay.header("x-bridge-transport"), std::nullopt);
    EXPECT_EQ(relay.header("sec-websocket-protocol"), std::optional<std::string>("jsonrpc-2.0"));
    const std::string id = stream_of(answer_to(three, "o1"));
    ASSERT_FALSE(id.empty()) << host.stderr_text();
    EXPECT_EQ(of_stream(three, id).size(), 4u);
    EXPECT_EQ(host.finish(), 0);
}

}  // namespace
}  // namespace corvo::e2e
