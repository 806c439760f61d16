#include "fixture.hpp"

#include "corvo/base/trace.hpp"

#include "domain/commercial/commercial_service.hpp"
#include "domain/privacy_mode/privacy_mode_service.hpp"
#include "handler/service_handler.hpp"
#include "infrastructure/telemetry/drelm_event.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

#include <atomic>

namespace corvo::handler {
namespace {

using testing::Captured;
using testing::CapturingSender;
using testing::make_request;
using testing::run;

struct FakePrivacy final : privacy_mode::PrivacyModeService {
    std::optional<privacy_mode::PrivacySwitch> mode;
    std::vector<privacy_mode::PrivacySwitch> operated;
    bool fail = false;
    boost::asio::awaitable<std::expected<void, HandlerError>> operate_privacy_mode(
        chat::AgentContext, privacy_mode::PrivacySwitch v) override {
        if (fail) co_return std::unexpected(HandlerError{4001, "back end refused"});
        operated.push_back(v);
        co_return std::expected<void, HandlerError>{};
    }
    boost::asio::awaitable<std::expected<std::optional<privacy_mode::PrivacySwitch>, HandlerError>> get_privacy_mode(
        chat::AgentContext) override {
        if (fail) co_return std::unexpected(HandlerError{4001, "back end refused"});
        co_return mode;
    }
};

struct FakeCommercial final : commercial::CommercialService {
    std::vector<std::vector<std::string>> asked;
    int tenant_calls = 0;
    boost::asio::awaitable<std::expected<commercial::GetCommercialActivityResponse, HandlerError>>
    get_commercial_activity(chat::AgentContext, commercial::GetCommercialActivityRequest r) override {
        asked.push_back(r.activity_ids);
        commercial::GetCommercialActivityResponse out;
        for (const auto& id : r.activity_ids) out.activity_map[id] = bj::object{{"on", true}};
        co_return out;
    }
    boost::asio::awaitable<std::expected<commercial::GetTenantUserConfigResponse, HandlerError>> get_tenant_user_config(
        chat::AgentContext) override {
        ++tenant_calls;
        co_return std::unexpected(HandlerError{5123, "Failed to get tenant user config: down"});
    }
};

// A chat handler that never finishes on its own.
struct EndlessChat final : ChatHandler {
    std::atomic<bool> started{false};
    boost::asio::awaitable<void> handle(Request, std::shared_ptr<BaseHandler>, std::shared_ptr<const chat::AgentContext>,
                                        base::CancellationToken) override {
        started = true;
        auto ex = co_await boost::asio::this_coro::executor;
        boost::asio::steady_timer t(ex, std::chrono::hours(1));
        co_await t.async_wait(boost::asio::use_awaitable);
    }
};

class Router : public ::testing::Test {
protected:
    void SetUp() override {
        auto m = framework::TypeRegistry::child_of(default_service_module());
        m->set_global<std::shared_ptr<privacy_mode::PrivacyModeService>>(privacy);
        m->set_global<std::shared_ptr<commercial::CommercialService>>(commercial);
        m->set_global<std::shared_ptr<ChatHandler>>(std::shared_ptr<ChatHandler>(chat));
        context = std::make_shared<HandlerContext>(HandlerContext{m});
        telemetry::set_drelm_recording(true);
    }
    void TearDown() override { telemetry::set_drelm_recording(false); }

    std::vector<std::string> call(Request r, base::CancellationToken token = {}) {
        auto captured = std::make_shared<Captured>();
        run(route(std::move(r), std::make_unique<CapturingSender>(captured), std::move(token), context));
        return captured->texts();
    }

    std::shared_ptr<FakePrivacy> privacy = std::make_shared<FakePrivacy>();
    std::shared_ptr<FakeCommercial> commercial = std::make_shared<FakeCommercial>();
    std::shared_ptr<EndlessChat> chat = std::make_shared<EndlessChat>();
    std::shared_ptr<const HandlerContext> context;
};

std::string unknown_method(const std::string& m) {
    return R"({"message":"unknown method )" + m + R"(","code":1010003,"data":null})";
}

TEST_F(Router, EveryRequestGetsExactlyOneReply) {
    privacy->mode = privacy_mode::PrivacySwitch::open;
    struct Case {
        Request request;
        std::string reply;
    } cases[] = {
        {make_request("healthcheck", "ping"), R"({"message":"success","code":0,"data":{"message":"pong"}})"},
        {make_request("healthcheck", "status"), R"({"message":"unknown method: status","code":1010003,"data":null})"},
        {make_request("Project", "x"), R"({"message":"unknown service: Project","code":1010003,"data":null})"},
        {make_request("project ", "x"), R"({"message":"unknown service: project ","code":1010003,"data":null})"},
        {make_request("model", "get_model_list"), unknown_method("get_model_list")},
        {make_request("todo_list", "Is_todo_list_enabled"), unknown_method("Is_todo_list_enabled")},
        {make_request("sandbox", "check"), unknown_method("check")},
        // the wiki service names its unknown methods after a colon
        {make_request("revavedu", "status"), R"({"message":"unknown method: status","code":1010003,"data":null})"},
        {make_request("privacy_mode", "get_privacy_mode", "{{broken"), R"({"message":"success","code":0,"data":"open"})"},
        {make_request("privacy_mode", "operate_privacy_mode", bj::object{{"switch", "close"}}),
         R"({"message":"success","code":0,"data":null})"},
        {make_request("privacy_mode", "operate_privacy_mode", R"({"switch":"open"})"),
         R"({"message":"success","code":0,"data":null})"},
        {make_request("privacy_mode", "operate_privacy_mode", bj::object{{"switch", "on"}}),
         R"({"message":"Validate data failed, invalid json: unknown variant `on`, expected `open` or `close`","code":1010001,"data":null})"},
        {make_request("privacy_mode", "operate_privacy_mode", ""),
         R"({"message":"Validate data failed, data is empty","code":1010001,"data":null})"},
        {make_request("privacy_mode", ""), unknown_method("")},
        {make_request("commercial", "get_commercial_activity", R"({"activity_ids":["a"]})"),
         R"({"message":"success","code":0,"data":{"activity_map":{"a":{"on":true}}}})"},
        {make_request("commercial", "get_commercial_activity", bj::object{{"activity_ids", bj::array{}}}),
         R"({"message":"success","code":0,"data":{"activity_map":{}}})"},
        {make_request("commercial", "get_commercial_activity", bj::object{}),
         R"({"message":"Validate data failed, invalid json: missing field `activity_ids`","code":1010001,"data":null})"},
        {make_request("commercial", "get_tenant_user_config", "{{", "", "enterprise"),
         R"({"message":"success","code":0,"data":{"config_info":{"blacklist_repos":[]},"security_rules":[]}})"},
        {make_request("commercial", "get_tenant_user_config", nullptr, "", "saas"),
         R"({"message":"Failed to get tenant user config: down","code":5123,"data":null})"},
        {make_request("commercial", "GET_COMMERCIAL_ACTIVITY"), unknown_method("GET_COMMERCIAL_ACTIVITY")},
    };
    for (auto& c : cases) {
        std::string label = c.request.service + "/" + c.request.method;
        EXPECT_EQ(call(std::move(c.request)), std::vector<std::string>{c.reply}) << label;
    }
    EXPECT_EQ(privacy->operated,
              (std::vector{privacy_mode::PrivacySwitch::close, privacy_mode::PrivacySwitch::open}));
    EXPECT_EQ(commercial->asked, (std::vector<std::vector<std::string>>{{"a"}, {}}));
    EXPECT_EQ(commercial->tenant_calls, 1);
}

TEST_F(Router, PrivacySwitchAlsoReadsTheSingleKeyObjectForm) {
    const std::string ok = R"({"message":"success","code":0,"data":null})";
    auto invalid = [](const std::string& m) {
        return R"({"message":"Validate data failed, invalid json: )" + m + R"(","code":1010001,"data":null})";
    };
    struct Case {
        std::string data;
        std::string reply;
    } cases[] = {
        {R"({"switch":{"open":null}})", ok},
        {R"({"switch":{"on":null}})", invalid("unknown variant `on`, expected `open` or `close`")},
        {R"({"switch":{"open":1}})", invalid("invalid type: integer `1`, expected unit")},
        {R"({"switch":{}})", invalid("invalid value: map, expected map with a single key")},
        {R"({"switch":true})", invalid("invalid type: boolean `true`, expected string or map")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(call(make_request("privacy_mode", "operate_privacy_mode", bj::parse(c.data))), std::vector<std::string>{c.reply})
            << c.data;
    EXPECT_EQ(privacy->operated, std::vector{privacy_mode::PrivacySwitch::open});
}

TEST_F(Router, ServiceErrorsReachTheIdeWithTheirOwnCode) {
    privacy->fail = true;
    EXPECT_EQ(call(make_request("privacy_mode", "get_privacy_mode")),
              std::vector<std::string>{R"({"message":"back end refused","code":4001,"data":null})"});
    privacy->fail = false;
    EXPECT_EQ(call(make_request("privacy_mode", "get_privacy_mode")),
              std::vector<std::string>{R"({"message":"success","code":0,"data":null})"});
}

TEST_F(Router, RouteEndReportsSizeAndTheBootWaitEvent) {
    call(make_request("healthcheck", "ping"));
    call(make_request("nowhere", "x"));
    auto events = telemetry::recorded_drelm_events();
    std::vector<std::string> names;
    for (const auto& e : events) names.push_back(e.name);
    EXPECT_EQ(names, (std::vector<std::string>{"kesto_corvo_ws_handler", "kesto_corvo_boot_config_await",
                                               "kesto_corvo_ws_handler"}));
    EXPECT_EQ(json::to_text(events[0].payload), R"({"service":"healthcheck","method":"ping"})");
    EXPECT_EQ(events[0].metrics.at("response_size_bytes"), 56);
    EXPECT_EQ(events[0].extras.at("code"), "0");
    EXPECT_EQ(json::to_text(events[1].payload),
              R"({"type":"boot_config_wait","service":"nowhere","method":"x","success":true,"reason":"no desired_user_id and boot not logged in","desired_user_id":""})");
    EXPECT_EQ(json::to_text(events[1].metrics), R"({"loops":1})");
    EXPECT_EQ(events[2].extras.at("code"), "1010003");
    EXPECT_EQ(events[2].extras.at("message"), "unknown service: nowhere");
}

TEST_F(Router, ChatEndsWhenTheConnectionCloses) {
    base::CancellationToken token;
    auto captured = std::make_shared<Captured>();
    auto done = boost::asio::co_spawn(base::task_runtime().io(),
                                      route(make_request("chat", "chat"), std::make_unique<CapturingSender>(captured),
                                            token, context),
                                      boost::asio::use_future);
    for (int i = 0; i < 200 && !chat->started; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(chat->started);
    EXPECT_EQ(done.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    token.cancel();
    ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_TRUE(captured->texts().empty());
}

// Handlers resume on any worker thread; the route's trace follows them there, to their base handler
// and to every span they create.
struct TraceSeeingModel final : ModelHandler {
    std::string seen;
    std::vector<std::string> span_traces;
    boost::asio::awaitable<void> handle(Request, std::shared_ptr<BaseHandler> base,
                                        std::shared_ptr<const chat::AgentContext>, base::CancellationToken) override {
        auto ex = co_await boost::asio::this_coro::executor;
        for (int i = 0; i < 5; ++i) {
            boost::asio::steady_timer t(ex, std::chrono::milliseconds(1));
            co_await t.async_wait(boost::asio::use_awaitable);
            base::Span span("model_step");
            span_traces.push_back(span.trace_id());
        }
        seen = base->trace_id();
        (void)co_await base->send_empty_success();
    }
};

TEST_F(Router, HandlersAndTheirSpansKeepTheTraceOfTheirRouteSpan) {
    auto model = std::make_shared<TraceSeeingModel>();
    auto m = framework::TypeRegistry::child_of(context->services);
    m->set_global<std::shared_ptr<ModelHandler>>(std::shared_ptr<ModelHandler>(model));
    context = std::make_shared<HandlerContext>(HandlerContext{m});
    base::set_span_recording(true);
    call(make_request("model", "list"));
    base::set_span_recording(false);
    ASSERT_EQ(model->seen.size(), 32u);
    EXPECT_EQ(model->span_traces, std::vector<std::string>(5, model->seen));
    bool found = false;
    for (const auto& s : base::recorded_spans()) found = found || (s.name == "route" && s.trace_id == model->seen);
    EXPECT_TRUE(found);
}

TEST(AgentContextFromRequest, StrategyEvaluationAndRegion) {
    struct Case {
        std::optional<std::string> strategy;
        std::optional<chat::AgentTaskServiceStrategy> expected;
    } cases[] = {
        {"cloud_agent", chat::AgentTaskServiceStrategy::cloud_agent},
        {"  cloud_agent\t", chat::AgentTaskServiceStrategy::cloud_agent},
        {"CLOUD_AGENT", chat::AgentTaskServiceStrategy::local},
        {"local", chat::AgentTaskServiceStrategy::local},
        {"   ", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = make_request("x", "y");
        r.client_info.agent_task_service_strategy = c.strategy;
        EXPECT_EQ(build_agent_context(r).agent_task_service_strategy, c.expected) << c.strategy.value_or("<none>");
    }
    auto r = make_request("x", "y");
    r.user_info.region = "somewhere";
    r.client_info.ab_force_vids = "v1";
    r.client_info.ab_autotest_advanced_mode = 2;
    r.client_info.request_traffic_type = "prod";
    auto c = build_agent_context(r);
    EXPECT_FALSE(c.evaluation_traffic_control);
    EXPECT_NE(c.user_info.region, "somewhere");
    r.client_info.request_traffic_type = "eval";
    c = build_agent_context(r);
    ASSERT_TRUE(c.evaluation_traffic_control);
    EXPECT_EQ(c.evaluation_traffic_control->ab_force_vids, "v1");
    EXPECT_EQ(c.evaluation_traffic_control->ab_autotest_advanced_mode, 2u);
    EXPECT_EQ(c.request_client_type, chat::RequestClientType::ide);
}

}  // namespace
}  // namespace corvo::handler
