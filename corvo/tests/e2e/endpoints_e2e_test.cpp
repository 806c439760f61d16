// Back-end endpoints as the IDE reaches them through corvo-host, on both roads (the host's network
// table and --direct-network), against a scripted back end: the privacy query as a GET without a
// body, team agents with object-storage avatars, the queue jump, a chat turn's cost, commercial
// activities and the tenant's configuration.
#include "handler_calls.hpp"

#include "http/mock_backend.hpp"

namespace corvo::e2e {
namespace {

using http_test::MockBackend;
using http_test::Step;

HostOptions endpoints_gateway(const std::string& url, std::vector<std::string> extra_args = {}) {
    return HostOptions{.env = {{"no_proxy", "127.0.0.1"}, {"NO_PROXY", "127.0.0.1"}},
                       .boot_config = boot_record_with_gateway(url),
                       .extra_args = std::move(extra_args)};
}

Step endpoints_json(std::string body, int status = 200) {
    Step s;
    s.status = status;
    s.headers.emplace_back("Content-Type", "application/json");
    s.chunks.push_back({std::chrono::milliseconds(0), std::move(body)});
    return s;
}

struct EndpointsRoad {
    const char* name;
    std::vector<std::string> args;
};
const EndpointsRoad endpoints_roads[] = {{"host network", {}}, {"direct network", {"--direct-network"}}};

TEST(EndpointsE2E, PrivacyModeIsQueriedWithAGetAndSwitchedWithItsBody) {
    for (const auto& road : endpoints_roads) {
        SCOPED_TRACE(road.name);
        MockBackend backend;
        backend.script({endpoints_json(R"({"privacy_status":"open"})"), endpoints_json(R"({"code":0})"),
                        endpoints_json(R"({"privacy_status":"Open"})")});
        IpcHost host(endpoints_gateway(backend.url(), road.args));
        EXPECT_EQ(reply_of(host, 1, user_request("privacy_mode", "get_privacy_mode", nullptr)),
                  R"({"message":"success","code":0,"data":"open"})");
        EXPECT_EQ(reply_of(host, 2, user_request("privacy_mode", "operate_privacy_mode",
                                                 json::object{{"switch", "close"}})),
                  R"({"message":"success","code":0,"data":null})");
        // a status the back end spells otherwise is not taken for one
        auto odd = parse(reply_of(host, 3, user_request("privacy_mode", "get_privacy_mode", nullptr)));
        ASSERT_TRUE(odd.is_object());
        EXPECT_EQ(odd.at("code"), 701);
        auto requests = backend.requests();
        ASSERT_EQ(requests.size(), 3u);
        EXPECT_EQ(requests[0].method, "GET");
        EXPECT_EQ(requests[0].target, "/api/ide/v1/privacy/query");
        EXPECT_EQ(requests[0].body, "");
        EXPECT_FALSE(requests[0].header("content-type"));
        EXPECT_EQ(requests[1].method, "POST");
        EXPECT_EQ(requests[1].target, "/api/ide/v1/privacy/operation");
        EXPECT_EQ(requests[1].body, R"({"switch":"close"})");
        EXPECT_EQ(host.finish(), 0);
    }
}

TEST(EndpointsE2E, TeamAgentAvatarsAreResolvedInOneCall) {
    for (const auto& road : endpoints_roads) {
        SCOPED_TRACE(road.name);
        MockBackend backend;
        auto item = [](std::string id, std::string avatar) {
            return json::serialize(json::object{{"agent_id", id},      {"name", id},        {"version", 1},
                                                {"agent_env", 0},      {"agent_state", 1},  {"created_by", "u"},
                                                {"last_updated_at", 5}, {"avatar", avatar}});
        };
        backend.script({endpoints_json(R"({"agents":[)" + item("a", "vessa://x") + "," + item("b", "vessa://y") + "," +
                                       item("c", "https://plain/c.png") + R"(],"count":3,"code":0})"),
                        endpoints_json(R"({"url_map":{"vessa://x":"https://cdn/x","vessa://y":"https://cdn/y"}})")});
        IpcHost host(endpoints_gateway(backend.url(), road.args));
        auto reply = parse(reply_of(host, 1, user_request("team_agent", "list", json::object{})));
        ASSERT_TRUE(reply.is_object()) << json::serialize(reply);
        ASSERT_EQ(reply.at("code"), 0) << json::serialize(reply);
        const auto& agents = reply.at("data").at("agents").as_array();
        ASSERT_EQ(agents.size(), 3u);
        EXPECT_EQ(agents[0].at("avatar_url"), "https://cdn/x");
        EXPECT_EQ(agents[1].at("avatar_url"), "https://cdn/y");
        EXPECT_EQ(agents[2].at("avatar_url"), "https://plain/c.png");
        auto requests = backend.requests();
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[0].target, "/api/ide/v1/agent/team_agent/list");
        EXPECT_EQ(requests[0].body, R"({"page_size":10,"page_index":0})");
        EXPECT_EQ(requests[1].target, "/api/ide/v1/get_resource_url");
        EXPECT_EQ(requests[1].body, R"({"uri_list":["vessa://x","vessa://y"]})");
        EXPECT_EQ(host.finish(), 0);
    }
}

TEST(EndpointsE2E, JumpQueueTaskSendsTheQueueId) {
    for (const auto& road : endpoints_roads) {
        SCOPED_TRACE(road.name);
        MockBackend backend;
        backend.script({endpoints_json(R"({"code":0,"message":"ok"})"),
                        endpoints_json(R"({"code":4001,"message":"not queued"})", 400)});
        IpcHost host(endpoints_gateway(backend.url(), road.args));
        EXPECT_EQ(reply_of(host, 1, user_request("chat", "jump_queue_task", json::object{{"queue_id", "q-7"}})),
                  R"({"message":"success","code":0,"data":null})");
        auto refused = parse(reply_of(host, 2, user_request("chat", "jump_queue_task", json::object{{"queue_id", "q-8"}})));
        ASSERT_TRUE(refused.is_object());
        EXPECT_EQ(refused.at("code"), 4001);
        auto requests = backend.requests();
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[0].method, "POST");
        EXPECT_EQ(requests[0].target, "/api/ide/v1/jump_queue_task");
        EXPECT_EQ(requests[0].body, R"({"queue_id":"q-7"})");
        EXPECT_EQ(host.finish(), 0);
    }
}

TEST(EndpointsE2E, ChatTurnCostDetailReadsTheSessionUsage) {
    const std::string nulls = R"("last_turn_total_tokens":null,"max_tokens":null,"completion_tokens":null,)"
                              R"("prompt_tokens":null,"reasoning_tokens":null,"total_tokens":null,)"
                              R"("cache_creation_input_tokens":null,"cache_read_input_tokens":null,)"
                              R"("prompt_tokens_total":null,"completion_tokens_total":null)";
    const auto usage = [](std::string rest) {
        return R"({"user_usage_group_by_session":{"session_id":"s","usage_time":-5,"use_max_mode":false,)"
               R"("model_name":"m","mode":"x","other":[1],)" +
               rest + "}}";
    };
    for (const auto& road : endpoints_roads) {
        SCOPED_TRACE(road.name);
        MockBackend backend;
        backend.script(
            {endpoints_json(usage(R"("amount_float":0.125,"cost_money_float":3,"remain_discount_times":"2",)"
                                  R"("extra_info":{"input_token":1239,"output_token":0,"cache_read_token":7,)"
                                  R"("cache_write_token":8})")),
             endpoints_json(usage(R"("amount_float":3,"cost_money_float":null,)"
                                  R"("extra_info":{"input_token":9,"output_token":10,"cache_read_token":0,)"
                                  R"("cache_write_token":0})")),
             endpoints_json(usage(R"("amount_float":1,"extra_info":{"input_token":1,"output_token":1,)"
                                  R"("cache_read_token":0})"))});
        IpcHost host(endpoints_gateway(backend.url(), road.args));
        const auto ask = [&](int id, std::string message_id) {
            return reply_of(host, id, user_request("chat", "chat_turn_cost_detail",
                                                   json::object{{"message_id", std::move(message_id)}}));
        };
        EXPECT_EQ(ask(1, "msg-\"1\""),
                  R"({"message":"success","code":0,"data":{"token":{"input":"1.23","output":"0.000",)" + nulls +
                      R"(},"cost":{"money":"3","entitlement":"0.125"},"vond_remain_discount_times":"2"}})");
        EXPECT_EQ(ask(2, "msg-2"),
                  R"({"message":"success","code":0,"data":{"token":{"input":"0.009","output":"0.01",)" + nulls +
                      R"(},"cost":{"money":null,"entitlement":"3"},"vond_remain_discount_times":null}})");
        // a count the cost does not use is still required
        auto failed = parse(ask(3, "msg-3"));
        ASSERT_TRUE(failed.is_object());
        EXPECT_NE(failed.at("code"), 0);
        EXPECT_NE(json::serialize(failed).find("cache_write_token"), std::string::npos) << json::serialize(failed);
        auto requests = backend.requests();
        ASSERT_EQ(requests.size(), 3u);
        EXPECT_EQ(requests[0].method, "POST");
        EXPECT_EQ(requests[0].target, "/api/v1/commercial/get_session_usage");
        EXPECT_EQ(requests[0].body, R"({"session_id":"msg-\"1\""})");
        EXPECT_EQ(requests[0].header("content-type"), "application/json");
        EXPECT_EQ(host.finish(), 0);
    }
}

TEST(EndpointsE2E, CommercialActivitiesAndTheTenantConfiguration) {
    for (const auto& road : endpoints_roads) {
        SCOPED_TRACE(road.name);
        MockBackend backend;
        backend.script({endpoints_json(R"({"activity_map":{"a":"{\"on\":true}","b":"not json"}})"),
                        endpoints_json(R"({"config_info":{"blacklist_repos":[]}})")});
        IpcHost host(endpoints_gateway(backend.url(), road.args));
        EXPECT_EQ(reply_of(host, 1, user_request("commercial", "get_commercial_activity",
                                                 json::object{{"activity_ids", json::array{"a", "b"}}})),
                  R"({"message":"success","code":0,"data":{"activity_map":{"a":{"on":true},"b":"not json"}}})");
        auto tenant = user_request("commercial", "get_tenant_user_config", json::object{});
        tenant["user_info"].as_object()["scope"] = "saas";
        EXPECT_EQ(reply_of(host, 2, tenant),
                  R"({"message":"success","code":0,"data":{"config_info":{"blacklist_repos":[]},"security_rules":[]}})");
        auto requests = backend.requests();
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[0].target, "/api/v1/commercial/get_user_activity");
        EXPECT_EQ(requests[0].body, R"({"activity_ids":["a","b"]})");
        EXPECT_EQ(requests[1].target, "/api/ide/v1/tenant/get_tenant_user_config");
        EXPECT_EQ(requests[1].body, "{}");
        EXPECT_EQ(host.finish(), 0);
    }
}

}  // namespace
}  // namespace corvo::e2e
