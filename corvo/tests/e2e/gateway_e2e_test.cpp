// Privacy mode and team agents through corvo-host, with the gateway of the boot configuration
// played by a scripted back end on 127.0.0.1.
#include "handler_calls.hpp"

#include "http/mock_backend.hpp"

namespace corvo::e2e {
namespace {

using http_test::MockBackend;
using http_test::Step;

// The host reaches the scripted gateway directly, whatever proxy the machine names.
HostOptions gateway_at(const std::string& url) {
    return HostOptions{.env = {{"no_proxy", "127.0.0.1"}, {"NO_PROXY", "127.0.0.1"}},
                       .boot_config = boot_record_with_gateway(url)};
}

Step json_reply(std::string body, int status = 200) {
    Step s;
    s.status = status;
    s.headers.emplace_back("Content-Type", "application/json");
    s.chunks.push_back({0ms, std::move(body)});
    return s;
}

TEST(GatewayE2E, PrivacyModeIsReadAndSwitchedThroughTheGateway) {
    MockBackend backend;
    backend.script({json_reply(R"({"privacy_status":"open"})"), json_reply("{}"), json_reply("down", 500)});
    IpcHost host(gateway_at(backend.url()));

    EXPECT_EQ(reply_of(host, 1, user_request("privacy_mode", "get_privacy_mode", nullptr)),
              R"({"message":"success","code":0,"data":"open"})");
    EXPECT_EQ(reply_of(host, 2, user_request("privacy_mode", "operate_privacy_mode", json::object{{"switch", "close"}})),
              R"({"message":"success","code":0,"data":null})");
    auto failed = parse(reply_of(host, 3, user_request("privacy_mode", "get_privacy_mode", nullptr)));
    ASSERT_TRUE(failed.is_object()) << json::serialize(failed);
    EXPECT_NE(failed.at("code"), 0);
    EXPECT_EQ(failed.at("data"), nullptr);
    // a request the handler refuses never reaches the gateway
    auto refused = parse(reply_of(host, 4, user_request("privacy_mode", "operate_privacy_mode",
                                                        json::object{{"switch", "half"}})));
    EXPECT_NE(refused.at("code"), 0);

    auto requests = backend.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/api/ide/v1/privacy/query");
    EXPECT_EQ(requests[0].body, "");
    EXPECT_EQ(requests[1].target, "/api/ide/v1/privacy/operation");
    EXPECT_EQ(requests[1].body, R"({"switch":"close"})");
    // the request's user token and the boot record's application id go along
    EXPECT_EQ(requests[0].header("x-ide-token"), "t0");
    EXPECT_EQ(requests[0].header("X-APP-ID"), "corvo-host");
    EXPECT_EQ(host.finish(), 0);
}

TEST(GatewayE2E, TeamAgentsAreListedWithTheirAvatarUrls) {
    MockBackend backend;
    auto item = [](std::string id, std::optional<std::string> avatar) {
        json::object o{{"agent_id", id},  {"name", "n-" + id},    {"version", 2},
                       {"agent_env", 1},  {"agent_state", 3},     {"created_by", "u9"},
                       {"last_updated_at", 1700000000123}};
        if (avatar) o["avatar"] = *avatar;
        return json::serialize(o);
    };
    backend.script({json_reply(R"({"agents":[)" + item("a", "vessa://x") + "," + item("b", std::nullopt) +
                               R"(],"count":2,"code":0})"),
                    json_reply(R"({"url_map":{"vessa://x":"https://cdn/x"}})")});
    IpcHost host(gateway_at(backend.url()));

    EXPECT_EQ(reply_of(host, 1, user_request("team_agent", "list", json::object{{"page_index", 1}, {"page_size", 5}})),
              R"({"message":"success","code":0,"data":{"agents":[)"
              R"({"agent_id":"a","name":"n-a","version":2,"agent_state":3,"agent_env":1,"agent_status":3,)"
              R"("created_by":"u9","last_updated_at":1700000000123,"avatar":"vessa://x","avatar_url":"https://cdn/x",)"
              R"("description":null},)"
              R"({"agent_id":"b","name":"n-b","version":2,"agent_state":3,"agent_env":1,"agent_status":3,)"
              R"("created_by":"u9","last_updated_at":1700000000123,"avatar":null,"avatar_url":null,"description":null}],)"
              R"("count":2}})");
    auto requests = backend.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].target, "/api/ide/v1/agent/team_agent/list");
    EXPECT_EQ(requests[0].body, R"({"page_size":5,"page_index":1})");
    EXPECT_EQ(requests[1].target, "/api/ide/v1/get_resource_url");
    EXPECT_EQ(requests[1].body, R"({"uri_list":["vessa://x"]})");

    // with the gateway gone the IDE gets one error reply
    backend.script({json_reply("down", 503)});
    auto failed = parse(reply_of(host, 2, user_request("team_agent", "list", json::object{})));
    ASSERT_TRUE(failed.is_object());
    EXPECT_NE(failed.at("code"), 0);
    EXPECT_EQ(host.finish(), 0);
}

}  // namespace
}  // namespace corvo::e2e
