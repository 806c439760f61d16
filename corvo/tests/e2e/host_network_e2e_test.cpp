// Back-end calls through corvo-host's network table (BB_ZUKANET_SERVER;1.0 over libzuka_net), and
// with --direct-network through the library's own client, against a scripted back end.
#include "handler_calls.hpp"

#include "http/mock_backend.hpp"

#include <atomic>
#include <memory>
#include <sstream>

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

// ---- streams: the model gateway's raw chat, as "fast_apply" opens it ----

constexpr std::string_view host_raw_chat_path = "/api/ide/v2/llm_raw_chat";

std::string host_sse_event(const std::string& name, const std::string& data, const std::string& id = {}) {
    return (id.empty() ? std::string() : "id: " + id + "\n") + "event: " + name + "\ndata: " + data + "\n\n";
}
std::string host_sse_output(const std::string& text) {
    return host_sse_event("output", json::serialize(json::object{{"response", text}}));
}
const std::string host_sse_done = host_sse_event("done", R"({"finish_reason":"stop"})");

// The back end answers the raw chat calls in turn (the last answer repeats) and nothing else.
void answer_raw_chat(MockBackend& backend, std::vector<Step> answers) {
    auto next = std::make_shared<std::atomic<std::size_t>>(0);
    backend.route([answers = std::move(answers), next](const http_test::RecordedRequest& r) -> std::optional<Step> {
        if (r.target != host_raw_chat_path) {
            Step missing;
            missing.status = 404;
            return missing;
        }
        return answers[std::min(next->fetch_add(1), answers.size() - 1)];
    });
}

std::vector<http_test::RecordedRequest> raw_chat_calls(const MockBackend& backend) {
    std::vector<http_test::RecordedRequest> out;
    for (auto& r : backend.requests())
        if (r.target == host_raw_chat_path) out.push_back(std::move(r));
    return out;
}

HostOptions host_network_model_gateway(const std::string& url) {
    HostOptions options = host_network_gateway(url);
    options.env["CORVO_PAYLOAD_SEAL_KEY"] = std::string(64, 'a');  // raw chat messages leave sealed
    return options;
}

json::object host_fast_apply(const std::string& code_before) {
    return user_request("fast_apply", "fast_apply",
                        json::object{{"user_input", "rename"},
                                     {"editing_plan", "rename x to y"},
                                     {"code_before", code_before},
                                     {"file_path", "/w/a.rs"},
                                     {"custom_model", {{"is_preset", true}, {"config_name", "c1"}, {"use_remote_service", true}}}});
}

std::size_t log_lines_ending(const std::string& log, const std::string& tail) {
    std::size_t n = 0;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);)
        if (line.ends_with(tail)) ++n;
    return n;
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
        backend.script({host_network_json(R"({"privacy_status":"open"})"), host_network_json("{}")});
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
    backend.script({host_network_json(R"({"privacy_status":"open"})")});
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
    backend.script({dropped, dropped, host_network_json(R"({"privacy_status":"close"})")});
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

// The host road reads a raw chat reply past its "done" event until the server closes it.
TEST(HostNetworkE2E, ARawChatStreamThroughTheHostDeliversEveryEventUntilTheServerCloses) {
    MockBackend backend;
    answer_raw_chat(backend, {http_test::sse({host_sse_output("let "), host_sse_output("y = 1;"), host_sse_output("\n"),
                                              host_sse_done})});
    IpcHost host(host_network_model_gateway(backend.url()));
    auto replies = stream_of(host, 1, host_fast_apply("let x = 1;\n"));
    ASSERT_EQ(replies.size(), 1u) << host.child().stderr_text();
    auto reply = parse(replies[0]);
    ASSERT_EQ(reply.at("code"), 0) << replies[0];
    EXPECT_EQ(reply.at("data").at("payload").at("message"), "let y = 1;\n");
    auto calls = raw_chat_calls(backend);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].header("x-bridge-transport"), "zuka");
    EXPECT_EQ(host.finish(), 0);
    const std::string log = host.child().stderr_text();
    EXPECT_EQ(log_lines_ending(log, " DONE"), 1u) << log;
    EXPECT_EQ(log_lines_ending(log, " EOF"), 1u) << log;
    EXPECT_EQ(log.find("[HTTPClient/Stream][RetryLoop] request_seq: 2"), std::string::npos) << log;
}

// A reply the server closes while the request waits in its queue is asked for again as the same
// request: its id, the last event's id, the next sequence number and the queue.
TEST(HostNetworkE2E, AStreamClosedInTheQueueIsResumedAsTheSameRequest) {
    MockBackend backend;
    answer_raw_chat(backend,
                    {http_test::sse({host_sse_event("queue_begin", R"({"queue_id":"q-1","queue_type":1,"is_async":true})",
                                                    "5")},
                                    Step::End::abort),
                     http_test::sse({host_sse_output("let y = 1;\n"), host_sse_done})});
    IpcHost host(host_network_model_gateway(backend.url()));
    auto replies = stream_of(host, 1, host_fast_apply("let x = 1;\n"));
    ASSERT_EQ(replies.size(), 1u) << host.child().stderr_text();
    auto reply = parse(replies[0]);
    ASSERT_EQ(reply.at("code"), 0) << replies[0];
    EXPECT_EQ(reply.at("data").at("payload").at("message"), "let y = 1;\n");
    auto calls = raw_chat_calls(backend);
    ASSERT_EQ(calls.size(), 2u);
    // The stream's id; the bridge's own "x-request-id" is new with every send.
    ASSERT_TRUE(calls[0].header("X-Vemo-Request-ID"));
    EXPECT_EQ(calls[1].header("X-Vemo-Request-ID"), calls[0].header("X-Vemo-Request-ID"));
    EXPECT_FALSE(calls[0].header("Last-Event-ID"));
    EXPECT_EQ(calls[1].header("Last-Event-ID"), "5");
    auto resumed = parse(calls[1].body);
    ASSERT_TRUE(resumed.is_object()) << calls[1].body;
    EXPECT_EQ(resumed.at("request_seq"), 2) << calls[1].body;
    EXPECT_EQ(resumed.at("queue_id"), "q-1") << calls[1].body;
    EXPECT_EQ(host.finish(), 0);
}

// A reply that stays silent past "noEvent" is asked for again from event "0"; once the retries are
// spent the stream waits "sse" seconds and ends with 993 ("Stream read timeout").
TEST(HostNetworkE2E, ASilentStreamThroughTheHostIsAskedForAgainThenTimesOut) {
    MockBackend backend;
    answer_raw_chat(backend, {http_test::sse({}, Step::End::stall)});
    HostOptions options = host_network_model_gateway(backend.url());
    json::object timeouts{{"header", 30}, {"sse", 2}, {"upstream", 60}, {"noEvent", 1}, {"retryCount", 2},
                          {"retryTimeout", 100}};
    options.commands = json::object{
        {"kesto.common.getDynamicConfig",
         json::object{{"kestoApp", json::object{{"featureGates", json::object{{"enableRemoteDCDNDomain", true}}},
                                                {"httpTimeoutConfig", timeouts}}}}}};
    IpcHost host(std::move(options));
    // On the IDE connection, so that the library can ask it for the configuration.
    auto message = rpc_call(1, "request_stream", host_fast_apply("let x = 1;\n"));
    message["params"].as_array()[0].as_object()["session_id"] = "conn-1";
    auto run = host.call_stream(message);
    std::vector<json::value> replies;
    for (const auto& n : run.notifications) {
        const auto& data = n.at("params").at("data");
        if (data.is_object() && data.as_object().contains("params")) replies.push_back(data.at("params"));
    }
    ASSERT_EQ(replies.size(), 1u) << host.child().stderr_text();
    // the stream's 993 ends the rewrite, which reports its own failure
    EXPECT_EQ(replies[0].at("code"), 11000000) << json::serialize(replies[0]);
    auto calls = raw_chat_calls(backend);
    ASSERT_GE(calls.size(), 3u);
    EXPECT_FALSE(calls[0].header("Last-Event-ID"));
    EXPECT_EQ(calls[1].header("Last-Event-ID"), "0");
    EXPECT_EQ(calls[2].header("Last-Event-ID"), "0");
    EXPECT_EQ(calls[1].header("X-Vemo-Request-ID"), calls[0].header("X-Vemo-Request-ID"));
    EXPECT_EQ(host.finish(), 0);
    EXPECT_NE(host.child().stderr_text().find("Stream read timeout after 2s"), std::string::npos)
        << host.child().stderr_text();
}

// Without the host's network stack a name that does not resolve moves the rest of the call to the
// backup URL; the resolver failures are then tried again like other client network errors.
TEST(HostNetworkE2E, WithoutTheHostNetworkAResolverFailureSwitchesToTheBackupUrl) {
    IpcHost host(host_network_gateway("http://no-such-host.invalid", {"--direct-network"}));
    auto failed = parse(reply_of(host, 1, user_request("privacy_mode", "get_privacy_mode", nullptr)));
    ASSERT_TRUE(failed.is_object()) << json::serialize(failed);
    EXPECT_EQ(failed.at("code"), 997) << json::serialize(failed);
    EXPECT_EQ(host.finish(), 0);
    const std::string log = host.child().stderr_text();
    EXPECT_NE(log.find("[HTTPClient] fetch dns error, switch to backup url: http://no-such-host.invalid/"),
              std::string::npos)
        << log;
    for (int attempt = 1; attempt <= 3; ++attempt)
        EXPECT_NE(log.find("fetch failed with client network error (attempt " + std::to_string(attempt) + "/3)"),
                  std::string::npos)
            << log;
}

}  // namespace
}  // namespace corvo::e2e
