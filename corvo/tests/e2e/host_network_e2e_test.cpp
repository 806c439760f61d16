// Back-end calls through corvo-host's network table (BB_ZUKANET_SERVER;1.0 over libzuka_net), and
// with --direct-network through the library's own client, against a scripted back end.
#include "handler_calls.hpp"

#include "http/mock_backend.hpp"

namespace corvo::e2e {
namespace {

using http_test::MockBackend;
using http_test::Step;

HostOptions host_network_gateway(const std::string& url, std::vector<std::string> extra_args = {}) {
    return HostOptions{.env = {{"no_proxy", "127.0.0.1"}, {"NO_PROXY", "127.0.0.1"}},
                       .boot_config = boot_record_with_gateway(url),
                       .extra_args = std::move(extra_args)};
}

Step host_network_json(std::string body, int status = 200) {
    Step s;
    s.status = status;
    s.headers.emplace_back("Content-Type", "application/json");
    s.chunks.push_back({std::chrono::milliseconds(0), std::move(body)});
    return s;
}

TEST(HostNetworkE2E, ACallGoesThroughTheHostsNetworkTableOrDirectWhenAsked) {
    struct Road {
        const char* name;
        std::vector<std::string> args;
        bool through_host;
    };
    for (const auto& road : {Road{"host table", {}, true}, Road{"--direct-network", {"--direct-network"}, false}}) {
        SCOPED_TRACE(road.name);
        MockBackend backend;
        backend.script({host_network_json(R"({"privacy_status":true})"), host_network_json("{}")});
        IpcHost host(host_network_gateway(backend.url(), road.args));
        EXPECT_EQ(reply_of(host, 1, user_request("privacy_mode", "get_privacy_mode", nullptr)),
                  R"({"message":"success","code":0,"data":"open"})");
        EXPECT_EQ(reply_of(host, 2, user_request("privacy_mode", "operate_privacy_mode", json::object{{"switch", "close"}})),
                  R"({"message":"success","code":0,"data":null})");
        auto requests = backend.requests();
        ASSERT_EQ(requests.size(), 2u);
        for (const auto& r : requests) {
            EXPECT_EQ(r.header("x-ide-token"), "t0");
            if (road.through_host) {
                EXPECT_EQ(r.header("x-bridge-transport"), "zuka");
                EXPECT_TRUE(r.header("x-request-id").value_or("").starts_with("req_"));
                // libzuka_net's own time-out header is taken off before sending
                EXPECT_FALSE(r.header("x-zukanet-timeout"));
            } else {
                EXPECT_FALSE(r.header("x-bridge-transport"));
            }
        }
        EXPECT_EQ(requests[1].body, R"({"switch":"close"})");
        EXPECT_EQ(host.finish(), 0);
    }
}

TEST(HostNetworkE2E, FailedRepliesThroughTheHostKeepTheirCodesAndAreNotTriedAgain) {
    struct Case {
        const char* name;
        Step reply;
        std::int64_t code;
    } cases[] = {
        {"an error body", host_network_json(R"({"code":4321,"message":"nope"})", 404), 4321},
        {"503 text", host_network_json("busy", 503), -1},
        {"200 not JSON", host_network_json("<p>", 200), 701},
        {"403 HTML", host_network_json("<html>Forbidden</html>", 403), 700},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MockBackend backend;
        backend.script({c.reply});
        IpcHost host(host_network_gateway(backend.url()));
        auto failed = parse(reply_of(host, 1, user_request("privacy_mode", "get_privacy_mode", nullptr)));
        ASSERT_TRUE(failed.is_object()) << json::serialize(failed);
        EXPECT_EQ(failed.at("code"), c.code) << json::serialize(failed);
        EXPECT_EQ(backend.requests().size(), 1u);  // an HTTP status is not tried again
        EXPECT_EQ(host.finish(), 0);
    }
}

TEST(HostNetworkE2E, ADeadProxyOfTheEnvironmentIsLeftOutOnTheNextAttempt) {
    MockBackend backend;
    backend.script({host_network_json(R"({"privacy_status":true})")});
    const std::string dead = http_test::dead_url();
    // the host's network stack goes through the environment's proxy; the library knows it by HTTPS_PROXY
    HostOptions options{.env = {{"http_proxy", dead}, {"HTTPS_PROXY", dead}, {"no_proxy", ""}, {"NO_PROXY", ""}},
                        .boot_config = boot_record_with_gateway(backend.url())};
    IpcHost host(std::move(options));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(reply_of(host, 1, user_request("privacy_mode", "get_privacy_mode", nullptr)),
              R"({"message":"success","code":0,"data":"open"})");
    // one retryTimeout (500 ms) after the proxy failure, the attempt without proxy reaches the back end
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(450));
    EXPECT_EQ(backend.requests().size(), 1u);
    EXPECT_EQ(host.finish(), 0);
}

TEST(HostNetworkE2E, WithoutTheHostNetworkFailuresAreTriedAgain300And600MsApart) {
    MockBackend backend;
    Step dropped;
    dropped.mode = Step::Mode::close_now;
    backend.script({dropped, dropped, host_network_json(R"({"privacy_status":false})")});
    IpcHost host(host_network_gateway(backend.url(), {"--direct-network"}));
    EXPECT_EQ(reply_of(host, 1, user_request("privacy_mode", "get_privacy_mode", nullptr)),
              R"({"message":"success","code":0,"data":"close"})");
    auto requests = backend.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_GE(requests[1].at - requests[0].at, std::chrono::milliseconds(280));
    EXPECT_GE(requests[2].at - requests[1].at, std::chrono::milliseconds(580));
    EXPECT_EQ(host.finish(), 0);
}

TEST(HostNetworkE2E, AnUnreachableBackEndThroughTheHostFailsWithTheHostsCode) {
    IpcHost host(host_network_gateway(http_test::dead_url()));
    auto failed = parse(reply_of(host, 1, user_request("chat", "jump_queue_task", json::object{{"queue_id", "q7"}})));
    ASSERT_TRUE(failed.is_object()) << json::serialize(failed);
    EXPECT_EQ(failed.at("code"), 997) << json::serialize(failed);
    EXPECT_TRUE(std::string(failed.at("message").as_string()).starts_with("network request failed: system exception (code: "))
        << json::serialize(failed);
    EXPECT_EQ(host.finish(), 0);
}

// An internal user's call that the back end never answers is given up by the watchdog after
// internalNetworkTimeout when the IDE's service names do not resolve.
TEST(HostNetworkE2E, AnInternalUsersSilentCallEndsAfterTheInternalNetworkTimeout) {
    MockBackend backend;
    Step silent;
    silent.mode = Step::Mode::no_head;
    backend.script({silent});
    HostOptions options = host_network_gateway(backend.url());
    json::object timeouts{{"header", 30}, {"sse", 30}, {"upstream", 60}, {"internalNetworkTimeout", 1}, {"retryCount", 1}};
    options.commands = json::object{
        {"kesto.common.getDynamicConfig", json::object{{"kestoApp", json::object{{"featureGates", json::object{{"enableRemoteDCDNDomain", true}}},
                                                        {"httpTimeoutConfig", timeouts}}}}}};
    IpcHost host(std::move(options));
    auto request = user_request("privacy_mode", "get_privacy_mode", nullptr);
    request["user_info"].as_object()["is_internal"] = true;
    // On the IDE connection, so that the library can ask it for the configuration.
    auto message = rpc_call(1, "request", std::move(request));
    message["params"].as_array()[0].as_object()["session_id"] = "conn-1";
    const auto started = std::chrono::steady_clock::now();
    auto response = host.call(message);
    const auto* result = response.if_contains("result");
    ASSERT_TRUE(result && result->is_object() && result->as_object().contains("params"))
        << json::serialize(response) << host.child().stderr_text();
    const auto& failed = result->at("params");
    ASSERT_TRUE(failed.is_object()) << json::serialize(response);
    EXPECT_EQ(failed.at("code"), 996) << json::serialize(failed) << host.child().stderr_text();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    EXPECT_EQ(host.finish(), 0);
    // The handler answers with its own text; the watchdog's is in the log.
    EXPECT_NE(host.child().stderr_text().find("Internal Network Request timeout"), std::string::npos)
        << host.child().stderr_text();
}

}  // namespace
}  // namespace corvo::e2e
