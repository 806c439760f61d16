/*
 * Follows Quenby events from a request context to a JSON batch body and on to HTTP requests
 * received by mock backends. The sender tests hand a batch and an encoded collector context to a
 * coroutine and wait for it, so the mocks can be read straight afterwards. The last test replaces
 * sending with a lambda that notes batch sizes, which shows when buffered reports are released.
 */
#include "log_capture.hpp"
#include "http/mock_backend.hpp"
#include "telemetry/support.hpp"

#include "infrastructure/telemetry/quenby_events.hpp"

#include "corvo/base/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

namespace corvo::telemetry {
namespace {

using bridge_test::LogCapture;
using http_test::MockBackend;
using telemetry_test::ScopedEnv;
using namespace std::chrono_literals;
namespace bj = boost::json;

QuenbyRequestContext request(std::string user_id = "u1", std::string scope = "vpc", std::string region = "sg") {
    QuenbyRequestContext r;
    r.user.user_id = std::move(user_id);
    r.user.name = "Ada";
    r.user.scope = std::move(scope);
    r.user.region = std::move(region);
    return r;
}

// Blocks on the future until the coroutine ends, so requests and log lines exist by the time the
// caller checks them. An exception in the coroutine is rethrown by get().
void send_to_collector(std::vector<QuenbyEvent> records, std::optional<bj::value> context) {
    boost::asio::co_spawn(base::task_runtime().executor(), send_quenby_events(std::move(records), std::move(context)),
                          boost::asio::use_future)
        .get();
}

bj::value context_for(const std::string& host, std::string scope) {
    return json::encode(QuenbyCollectorContext{"sg", QuenbyConfig{host, "42", "APPKEY-1"}, std::move(scope), std::nullopt});
}

TEST(QuenbyRecord, UserHeaderAndCustomFromTheRequest) {
    // Must be set before the event is built: this machine id becomes user_id, user_unique_id and
    // kesto_uid below.
    ScopedEnv machine("KESTO_MACHINE_ID", "machine-7");
    auto r = request("");
    r.common_params = bj::object{{"user_is_login", "true"}, {"device_id", 12}, {"system", "linux"}, {"extra", "x"}};
    auto e = build_quenby_event(r, QuenbyEventKind::tool_call_run, R"({"a":1})", QuenbyConfig{"h", "17", "k"});
    EXPECT_EQ(e.user_id, "machine-7");
    EXPECT_EQ(e.common.user_unique_id, "machine-7");
    EXPECT_EQ(e.common.device_id, "12");
    EXPECT_FALSE(e.common.user_is_login);
    EXPECT_EQ(e.app_id, 17);
    EXPECT_EQ(e.region, "SG");
    auto custom = bj::parse(*e.custom).as_object();
    // Boost.JSON objects keep insertion order, so begin() shows that kesto_uid is written first.
    EXPECT_EQ(custom.begin()->key(), "kesto_uid");
    EXPECT_EQ(custom.at("kesto_uid"), "machine-7");
    EXPECT_EQ(custom.at("system"), "linux");
    EXPECT_EQ(custom.at("region"), "SG");
    EXPECT_EQ(custom.at("scope"), "vpc");
    EXPECT_EQ(custom.at("extra"), "x");
    // An app id that is not a number gives 0 instead of an error: "17" became 17 above, "x"
    // becomes 0.
    EXPECT_EQ(build_quenby_event(r, QuenbyEventKind::tool_call_run, "{}", QuenbyConfig{"h", "x", "k"}).app_id, 0);

    auto body = quenby_batch_body({e});
    ASSERT_EQ(body.size(), 1u);
    const auto& b = body[0].as_object();
    std::vector<std::string> keys;
    for (const auto& kv : b) keys.emplace_back(kv.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"user", "header", "events", "transaction"}));
    EXPECT_EQ(b.at("header").at("app_version"), nullptr);
    EXPECT_TRUE(b.at("header").at("custom").is_string());
    EXPECT_EQ(b.at("events").at(0).at("event"), "tool_call_run");
    EXPECT_EQ(b.at("events").at(0).at("params"), R"({"a":1})");
    EXPECT_EQ(b.at("user").at("user_is_login"), false);
}

TEST(QuenbyParams, FlagsAreNumbersAndAbsentOptionsAreLeftOut) {
    AgentToolCallQuenbyParams p;
    p.tool_type = "run_command";
    p.is_max_mode = 1;
    p.auto_run = 1;
    auto v = bj::parse(json::to_json_text(p)).as_object();
    EXPECT_EQ(v.at("is_max_mode"), 1u);
    EXPECT_EQ(v.at("auto_run"), 1);
    EXPECT_FALSE(v.contains("reason"));
    EXPECT_FALSE(v.contains("git_branch"));
    // session_id is written first although the test does not set it, unlike reason and git_branch,
    // which are left out when unset.
    EXPECT_EQ(v.begin()->key(), "session_id");
}

TEST(QuenbySender, AddressAndKeyByScopeAndVerification) {
    MockBackend analytics;
    MockBackend verify;
    // Builds a fresh batch of three for each call, because the vector is moved into the sender.
    // Address and key come from the collector context, not from these events' default config.
    auto records = [] {
        std::vector<QuenbyEvent> r;
        for (int i = 0; i < 3; ++i)
            r.push_back(build_quenby_event(request(), QuenbyEventKind::code_comp_request, "{}", QuenbyConfig{}));
        return r;
    };
    send_to_collector(records(), context_for(analytics.url(), "saas"));
    send_to_collector(records(), context_for(analytics.url(), "vpc"));
    {
        ScopedEnv on("KESTO_EVENT_VERIFY_ENABLED", "true");
        ScopedEnv host("KESTO_EVENT_VERIFY_HOST", verify.url());
        send_to_collector(records(), context_for(analytics.url(), "vpc"));
        // Overrides the verify host again while verification stays on. The next batch goes to the
        // analytics host, so of four batches analytics receives three and verify one.
        ScopedEnv empty("KESTO_EVENT_VERIFY_HOST", "");
        send_to_collector(records(), context_for(analytics.url(), "vpc"));
    }
    ASSERT_EQ(analytics.requests().size(), 3u);
    auto saas = analytics.requests()[0];
    EXPECT_EQ(saas.target, "/v2/event/list");
    EXPECT_EQ(saas.header("X-USTEL-AppKey"), "APPKEY-1");
    EXPECT_FALSE(saas.header("accept-language"));
    EXPECT_EQ(bj::parse(saas.body).as_array().size(), 3u);
    // Scope picks both path and key: saas posts to /v2/event/list with the app key, vpc to /list
    // without it.
    EXPECT_EQ(analytics.requests()[1].target, "/list");
    EXPECT_FALSE(analytics.requests()[1].header("X-USTEL-AppKey"));
    EXPECT_EQ(analytics.requests()[2].target, "/list");
    ASSERT_EQ(verify.requests().size(), 1u);
    EXPECT_EQ(verify.requests()[0].target, "/v1/list_test");
}

// Neither a missing context nor one that is a plain string throws. Each call logs one line and
// returns normally, hence the count of two.
TEST(QuenbySender, WithoutAReadableContextTheBatchIsDropped) {
    LogCapture log;
    send_to_collector({QuenbyEvent{}}, std::nullopt);
    send_to_collector({QuenbyEvent{}}, bj::value("garbage"));
    EXPECT_EQ(log.lines().size(), 2u);
    EXPECT_TRUE(log.contains("[QuenbyEvent] No context found in collector"));
}

TEST(QuenbyAnalytics, TheFirstReportIsBufferedAndAScopeChangeSendsAtOnce) {
    // The lambda refers to both variables, so they are declared before analytics and outlive it.
    std::mutex m;
    std::vector<std::size_t> batches;
    QuenbyAnalytics analytics(10s, [&](std::vector<QuenbyEvent> batch) {
        std::lock_guard lock(m);
        batches.push_back(batch.size());
    });
    QuenbyConfig config{"http://h", "1", "k"};
    analytics.report(request("u", "vpc"), QuenbyEventKind::code_comp_request, "{}", config);
    analytics.report(request("u", "vpc"), QuenbyEventKind::code_comp_success, "{}", config);
    ASSERT_TRUE(analytics.context());
    EXPECT_EQ(analytics.context()->at("region"), "sg") << "stored unchanged";
    EXPECT_TRUE(batches.empty());
    // Moving from vpc to saas first releases the two buffered vpc events as a batch of 2, then
    // sends the new event alone as a batch of 1, all before report returns.
    analytics.report(request("u", "saas"), QuenbyEventKind::tool_call_run, "{}", config);
    EXPECT_EQ(batches, (std::vector<std::size_t>{2, 1}));
    EXPECT_EQ(analytics.context()->at("scope"), "saas");
}

}  // namespace
}  // namespace corvo::telemetry
