// WebSocket clients through the C interface against a local Beast server: online state, pushes,
// sends, close, reconnection and the end of a client.
#include "e2e_util.hpp"

namespace zuka_net::test {
namespace {

namespace json = boost::json;

json::object ws_create(const std::string& url, json::array retry, json::object extra = {}) {
    json::object o{{"op", "ws_create"}, {"name", "ws"}, {"url", url}, {"retry", std::move(retry)}};
    for (auto& kv : extra) o[kv.key()] = kv.value();
    return o;
}
json::object op(const char* name, json::object extra = {}) {
    json::object o{{"op", name}, {"name", "ws"}};
    for (auto& kv : extra) o[kv.key()] = kv.value();
    return o;
}
json::object wait_ws(const char* event, int count = 1) {
    return {{"op", "wait_ws"}, {"name", "ws"}, {"event", event}, {"count", count}};
}

std::vector<std::string> events(const HarnessRun& r) {
    std::vector<std::string> out;
    for (const auto& l : r.lines) {
        const std::string cb = s(l, "cb");
        if (cb == "ws_online") out.push_back(n(l, "state") == 0 ? "online" : "offline");
        else if (cb == "ws_push") out.push_back("push:" + s(l, "text"));
        else if (cb == "ws_retry") out.push_back("retry:" + s(l, "reason"));
    }
    return out;
}

TEST(ZukaNetWs, OnlinePushSendCloseAndNoReconnect) {
    TestServer server;
    server.ws_route("/ws", WsScript{{"welcome"}, true, std::chrono::milliseconds(-1), false});
    auto r = run_harness({init_cmd(),
                          ws_create(server.ws_url("/ws"), {}, {{"headers", json::array{json::array{"x-app", "1"}}}}),
                          op("ws_is_online"),
                          op("ws_launch"),
                          op("ws_launch"),
                          wait_ws("online"),
                          op("ws_is_online"),
                          wait_ws("push"),
                          op("ws_send", {{"text", "ping"}}),
                          op("ws_send", {{"text", ""}}),
                          wait_ws("push", 3),
                          op("ws_close"),
                          wait_ws("retry"),
                          op("ws_is_online"),
                          op("ws_send", {{"text", "late"}}),
                          op("ws_destroy")});
    EXPECT_EQ(events(r), (std::vector<std::string>{"online", "push:welcome", "push:echo:ping", "push:echo:", "offline",
                                                   "retry:<null>"}));
    auto online = r.find("op", "ws_is_online");
    ASSERT_EQ(online.size(), 3u);
    EXPECT_EQ(n(online[0], "online"), 0);
    EXPECT_EQ(n(online[1], "online"), 1);
    EXPECT_EQ(n(online[2], "online"), 0);
    auto launches = r.find("op", "ws_launch");
    EXPECT_EQ(launches[0].at("result"), nullptr);
    EXPECT_EQ(s(launches[1], "result"), "client already launched");
    auto sends = r.find("op", "ws_send");
    EXPECT_EQ(sends[0].at("result"), nullptr);
    EXPECT_EQ(s(sends[2], "result"), "send failed");
    EXPECT_EQ(server.ws_received("/ws"), (std::vector<std::string>{"ping", ""}));
    EXPECT_EQ(server.ws_connections("/ws"), 1);
    // The default header goes first, then the host's.
    auto config = r.trace_of("Cronet_WSClient_ConfigConnection").at(0);
    EXPECT_EQ(json::serialize(config.at("headers")), R"([["x-pylox-bypass-cookie","0"],["x-app","1"]])");
    EXPECT_EQ(n(config.at("params").as_object(), "mode"), 1);
    EXPECT_FALSE(r.find("cb", "ws_traffic").empty());
}

TEST(ZukaNetWs, ReconnectsAfterTheServerClosesAsTheHandlerSays) {
    TestServer server;
    server.ws_route("/ws", WsScript{{"hi"}, true, std::chrono::milliseconds(200), false});
    auto r = run_harness({init_cmd(), ws_create(server.ws_url("/ws"), {5, 0}), op("ws_launch"), wait_ws("retry", 2),
                          op("ws_destroy")});
    EXPECT_EQ(events(r), (std::vector<std::string>{"online", "push:hi", "offline", "retry:<null>", "online", "push:hi",
                                                   "offline", "retry:<null>"}));
    EXPECT_EQ(server.ws_connections("/ws"), 2);
}

TEST(ZukaNetWs, FailedAttemptsReportTheirErrorWithoutOnlineState) {
    TestServer server;
    server.ws_route("/refused", WsScript{{}, true, std::chrono::milliseconds(-1), true});
    auto r = run_harness({ws_create(server.ws_url("/refused"), {}), op("ws_launch"), init_cmd(),
                          ws_create(server.ws_url("/refused"), {1}), op("ws_launch"), wait_ws("retry", 2),
                          {{"op", "ws_launch"}, {"name", "nobody"}, {"null", true}}});
    EXPECT_EQ(s(r.find("op", "ws_launch")[0], "result"), "runtime not init");
    auto retries = r.find("cb", "ws_retry");
    ASSERT_EQ(retries.size(), 2u);
    EXPECT_TRUE(s(retries[0], "reason").starts_with("ws error state=1, msg=handshake:")) << s(retries[0], "reason");
    EXPECT_TRUE(r.find("cb", "ws_online").empty());
    EXPECT_EQ(s(r.find("op", "ws_launch")[2], "result"), "client is null");
}

// A host header that is no valid header (a line break in the value, a space in the name) would
// add lines of its own to the handshake: the attempt fails without connecting.
TEST(ZukaNetWs, HeadersThatWouldSplitTheHandshakeFailTheAttempt) {
    TestServer server;
    server.ws_route("/ws", WsScript{{"hi"}, true, std::chrono::milliseconds(-1), false});
    const std::vector<std::pair<std::string, std::string>> bad = {
        {"x-token", "a\r\nx-injected: 1"}, {"x-token", "a\nb"}, {"bad name", "v"}, {"x:colon", "v"}};
    std::vector<json::object> script{init_cmd()};
    for (const auto& [name, value] : bad) {
        script.push_back(ws_create(server.ws_url("/ws"), {}, {{"headers", json::array{json::array{name, value}}}}));
        script.push_back(op("ws_launch"));
        script.push_back(wait_ws("retry"));
        script.push_back(op("ws_destroy"));
    }
    // A tab inside a value is fine.
    script.push_back(ws_create(server.ws_url("/ws"), {}, {{"headers", json::array{json::array{"x-ok", "a\tb"}}}}));
    script.push_back(op("ws_launch"));
    script.push_back(wait_ws("push"));
    script.push_back(op("ws_close"));
    script.push_back(wait_ws("retry"));
    auto r = run_harness(script);
    auto retries = r.find("cb", "ws_retry");
    ASSERT_EQ(retries.size(), bad.size() + 1);
    for (std::size_t i = 0; i < bad.size(); ++i)
        EXPECT_EQ(s(retries[i], "reason"), "ws error state=1, msg=invalid header: " + bad[i].first) << i;
    EXPECT_EQ(server.ws_connections("/ws"), 1);
    EXPECT_EQ(events(r), (std::vector<std::string>{"retry:" + s(retries[0], "reason"), "retry:" + s(retries[1], "reason"),
                                                   "retry:" + s(retries[2], "reason"), "retry:" + s(retries[3], "reason"),
                                                   "online", "push:hi", "offline", "retry:<null>"}));
}

TEST(ZukaNetWs, SendFromACallbackFailsAndDestroyClosesALiveConnection) {
    TestServer server;
    server.ws_route("/ws", WsScript{{"hello"}, true, std::chrono::milliseconds(-1), false});
    auto r = run_harness({init_cmd(), ws_create(server.ws_url("/ws"), {100}, {{"send_from_push", true}}), op("ws_launch"),
                          wait_ws("push"), op("ws_destroy"), {{"op", "sleep"}, {"ms", 500}}});
    EXPECT_EQ(s(r.one("cb", "ws_send_from_push"), "result"), "send failed");
    // Destroyed: the connection is closed, and the host hears nothing more.
    EXPECT_EQ(server.ws_closed_by_client("/ws"), 1);
    EXPECT_EQ(server.ws_connections("/ws"), 1);
    EXPECT_EQ(events(r), (std::vector<std::string>{"online", "push:hello"}));
}

}  // namespace
}  // namespace zuka_net::test
