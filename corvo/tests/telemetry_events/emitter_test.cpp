#include "telemetry_events/support.hpp"

#include "infrastructure/telemetry/events/event_name.hpp"

#include "corvo/base/trace.hpp"

#include <boost/json/parse.hpp>

#include <stdexcept>

namespace corvo::telemetry_test {
namespace {

namespace bj = boost::json;
using namespace corvo::telemetry;

class EmitterTest : public CapturingTest {};

TEST_F(EmitterTest, PayloadMembersBecomeTextCategoriesAndMetricsKeepTypes) {
    auto payload = bj::parse(R"({"absent": null, "s": "x", "half": 0.5, "n": 42, "flag": true,
                                 "list": [1, "a"], "rec": {"k": 1}})");
    auto metrics = bj::parse(R"({"absent": null, "count": 3})");
    end_drelm_event_with_metrics(DrelmEvent(), context_with_scope("pellix"), DrelmName::ws_handler, payload,
                                 metrics);
    auto events = sent();
    ASSERT_EQ(events.size(), 1u);
    const auto& e = events[0];
    EXPECT_EQ(e.name(), "kesto_corvo_ws_handler");
    EXPECT_EQ(e.record.at("ev_type"), "custom");
    EXPECT_EQ(e.payload().at("type"), "event");
    EXPECT_EQ(keys(e.record), (std::vector<std::string>{"ev_type", "payload", "common"}));
    EXPECT_EQ(keys(e.payload()), (std::vector<std::string>{"name", "type", "metrics", "categories"}));
    EXPECT_EQ(bj::value(e.categories()),
              bj::parse(R"({"s": "x", "half": "0.5", "n": "42", "flag": "true", "list": "[1,\"a\"]",
                           "rec": "{\"k\":1}"})"));
    EXPECT_EQ(keys(e.categories()), (std::vector<std::string>{"s", "half", "n", "flag", "list", "rec"}));
    EXPECT_EQ(keys(e.metrics()), (std::vector<std::string>{"absent", "count", "cost_time"}));
    EXPECT_TRUE(e.metrics().at("absent").is_null());
    EXPECT_EQ(e.metrics().at("count"), 3);
    EXPECT_TRUE(e.metrics().at("cost_time").is_uint64() || e.metrics().at("cost_time").is_int64());
}

TEST_F(EmitterTest, MetricsCostTimeKeepsItsPlaceAndExtrasOverridePayloadKeysInPlace) {
    DrelmEvent event(std::chrono::steady_clock::now() - std::chrono::milliseconds(250));
    set_drelm_event_extra(event, "method", std::string("from-extra"));
    set_drelm_event_extra(event, "code", 7);
    end_drelm_event_with_metrics(std::move(event), context_with_scope("pellix"), DrelmName::ws_handler,
                                 bj::parse(R"({"service": "chat", "method": "send"})"),
                                 bj::parse(R"({"cost_time": "x", "after": 1})"));
    auto e = sent().at(0);
    EXPECT_EQ(keys(e.metrics()), (std::vector<std::string>{"cost_time", "after"}));
    EXPECT_GE(e.metrics().at("cost_time").to_number<std::uint64_t>(), 250u);
    EXPECT_EQ(keys(e.categories()), (std::vector<std::string>{"service", "method", "code"}));
    EXPECT_EQ(e.categories().at("method"), "from-extra");
    EXPECT_EQ(e.categories().at("code"), "7");
}

// An event ended within a request carries that request's trace and a span id; the database form
// with metrics, outside any request, carries neither.
TEST_F(EmitterTest, AnEventCarriesTheTraceItEndsIn) {
    base::Span request("route");
    {
        base::Span::Enter in(request);
        end_drelm_event(DrelmEvent(), context_with_scope("pellix"), DrelmName::toolcall, bj::object{});
    }
    end_drelm_event_without_context(DrelmEvent(), DrelmName::db_backup, bj::object{}, bj::parse(R"({"dbSize": 9})"));
    auto events = sent();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].context().at("tracing_id"), bj::value(request.trace_id()));
    EXPECT_EQ(events[0].context().at("span_id").as_string().size(), 16u);
    EXPECT_EQ(events[1].context().at("tracing_id"), "");
    EXPECT_EQ(events[1].context().at("span_id"), "");
}

TEST(DrelmCostTime, TruncatesToWholeMillisecondsAndNeverGoesNegative) {
    auto start = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    EXPECT_EQ(drelm_cost_time(start, start + std::chrono::microseconds(1'999'900)), 1999u);
    EXPECT_EQ(drelm_cost_time(start, start + std::chrono::microseconds(999)), 0u);
    EXPECT_EQ(drelm_cost_time(start, start - std::chrono::seconds(1)), 0u);
}

TEST_F(EmitterTest, CommonFieldsCarryTheRequestAndStreamlinedParameters) {
    auto ctx = context_with_scope("");
    ctx.user_info.login_scope = protocol::LoginScope::vpc;
    ctx.user_info.token = "secret-token";
    ctx.streamlined_common_params = bj::parse(R"({"product": "other", "absent": null, "n": 5, "tag": "t"})").as_object();
    end_drelm_event(DrelmEvent(), ctx, DrelmName::toolcall, bj::object{});
    auto e = sent().at(0);
    const auto& c = e.common();
    EXPECT_EQ(keys(c), (std::vector<std::string>{"bid", "user_id", "device_id", "session_id", "env", "timestamp",
                                                 "sdk_version", "sdk_name", "pid", "view_id", "context"}));
    EXPECT_EQ(c.at("user_id"), "u-1");
    EXPECT_EQ(c.at("session_id"), "conn-1");
    EXPECT_EQ(c.at("env"), "prod");
    EXPECT_EQ(c.at("sdk_version"), "1.12.7");
    EXPECT_EQ(c.at("sdk_name"), "SDK_DRELM_WEB");
    EXPECT_EQ(c.at("pid"), "Corvo");
    EXPECT_EQ(c.at("view_id"), bj::value("Corvo " + std::to_string(c.at("timestamp").to_number<std::uint64_t>())));
    const auto& ctxo = e.context();
    EXPECT_EQ(keys(ctxo),
              (std::vector<std::string>{"tracing_id", "span_id", "product", "machine_id", "user_id", "user_name",
                                        "build_version", "app_version", "build_time", "quality", "eventVersion",
                                        "arch", "system", "remote_arch", "remote_system", "scope", "n", "tag"}));
    EXPECT_EQ(ctxo.at("product"), "other");  // replaced in place
    EXPECT_EQ(ctxo.at("n"), "5");
    EXPECT_EQ(ctxo.at("user_name"), "Ann");
    EXPECT_EQ(ctxo.at("scope"), "vpc");
    EXPECT_EQ(ctxo.at("eventVersion"), "1.95");
    EXPECT_EQ(bj::serialize(e.record).find("secret-token"), std::string::npos);
}

TEST_F(EmitterTest, PrivacyModeOnOrUnknownLetsOnlyAllowListedNamesLeave) {
    for (auto mode : {PrivacyMode::on, PrivacyMode::unknown}) {
        set_mode(mode);
        end_drelm_event(DrelmEvent(), context_with_scope("pellix"), DrelmName::toolcall, bj::object{});
        end_drelm_event(DrelmEvent(), context_with_scope("pellix"), DrelmName::ckg_retrieval, bj::object{});
        end_drelm_event(DrelmEvent(), context_with_scope("pellix"), DrelmEventName::free_text("kesto_ai_asr_error"),
                        bj::object{});
    }
    set_mode(PrivacyMode::off);
    end_drelm_event(DrelmEvent(), context_with_scope("pellix"), DrelmName::ckg_retrieval, bj::object{});
    std::vector<std::string> names;
    for (const auto& e : sent()) names.push_back(e.name());
    EXPECT_EQ(names, (std::vector<std::string>{"kesto_corvo_toolcall", "kesto_ai_asr_error", "kesto_corvo_toolcall",
                                               "kesto_ai_asr_error", "kesto_corvo_ckg_retrieval"}));
}

TEST_F(EmitterTest, OnlyTheExactSaasScopeGoesToMetrova) {
    struct Case {
        std::string scope;
        DrelmRoute route;
    };
    for (const auto& c : {Case{"saas", DrelmRoute::metrova}, Case{"SaaS", DrelmRoute::web}, Case{"", DrelmRoute::web},
                          Case{"vpc", DrelmRoute::web}}) {
        end_drelm_event(DrelmEvent(), context_with_scope(c.scope), DrelmName::toolcall, bj::object{});
        EXPECT_EQ(sent().back().route, c.route) << c.scope;
    }
}

TEST_F(EmitterTest, WithoutContextUsesTheStandAloneIdentityAndTheWebCollector) {
    end_drelm_event_without_context(DrelmEvent(), DrelmName::db_init, bj::parse(R"({"stage": "init"})"));
    end_drelm_event_without_context(DrelmEvent(), DrelmName::db_backup, bj::object{}, bj::parse(R"({"dbSize": 9})"));
    auto events = sent();
    ASSERT_EQ(events.size(), 2u);
    for (const auto& e : events) {
        EXPECT_EQ(e.route, DrelmRoute::web);
        EXPECT_EQ(e.common().at("user_id"), "__fake_user__");
        EXPECT_EQ(e.context().at("user_id"), "__fake_user__");
        EXPECT_EQ(e.common().at("session_id"), e.common().at("device_id"));
        EXPECT_EQ(e.context().at("scope"), "unknown");
        EXPECT_EQ(e.context().at("user_name"), "");
    }
    EXPECT_EQ(keys(events[1].metrics()), (std::vector<std::string>{"dbSize", "cost_time"}));
}

TEST_F(EmitterTest, RequestEventsOfTheReplyPathLeaveWithTheirExtrasAndTheRequestIdentity) {
    auto extras = std::make_shared<DrelmExtras>();
    set_drelm_event_extra(extras, "code", std::int32_t{0});
    set_drelm_event_extra(extras, "response_size_bytes", std::uint64_t{56});
    auto ctx = context_with_scope("saas");
    end_drelm_event_with_metrics(start_drelm_timer(), extras, "kesto_corvo_ws_handler",
                                 bj::parse(R"({"service": "chat", "method": "send"})"),
                                 bj::parse(R"({"response_size_bytes": 56})"), &ctx);
    end_drelm_event_with_metrics(start_drelm_timer(), nullptr, "kesto_corvo_boot_config_await", bj::object{},
                                 bj::object{});  // no context: only kept for the log
    auto events = sent();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].route, DrelmRoute::metrova);
    EXPECT_EQ(json::to_text(events[0].categories()),
              R"({"service":"chat","method":"send","code":"0","response_size_bytes":"56"})");
    EXPECT_EQ(keys(events[0].metrics()), (std::vector<std::string>{"response_size_bytes", "cost_time"}));
    EXPECT_EQ(events[0].common().at("user_id"), "u-1");
}

TEST(DrelmEventNames, EveryTextParsesToItsOwnValueAndNothingElseParses) {
    for (std::size_t i = 0; i < drelm_name_count; ++i) {
        auto name = static_cast<DrelmName>(i);
        auto parsed = DrelmEventName::parse(drelm_name_text(name));
        ASSERT_TRUE(parsed) << i;
        EXPECT_EQ(parsed->named(), name);
        EXPECT_EQ(parsed->text(), drelm_name_text(name));
    }
    EXPECT_EQ(DrelmEventName::parse("kesto_corvo_toolcall")->named(), DrelmName::toolcall);
    EXPECT_EQ(static_cast<int>(DrelmName::toolcall), 16);
    EXPECT_EQ(static_cast<int>(*DrelmEventName::parse("kesto_ai_custom_model_request_builder")->named()), 31);
    EXPECT_EQ(drelm_name_text(DrelmName::sandbox_support_check), "kesto_corvo_sandbox_support_check");
    for (auto bad : {"KESTO_CORVO_TOOLCALL", "kesto_corvo_toolcall ", "kesto_ai_custom_model_request", ""})
        EXPECT_FALSE(DrelmEventName::parse(bad)) << bad;
    auto free = DrelmEventName::free_text("abc");
    EXPECT_EQ(free.text(), "abc");
    EXPECT_FALSE(free.named());
}

struct Counted {
    std::string stage = "start";
    std::uint64_t n = 0;
};
BOOST_DESCRIBE_STRUCT(Counted, (), (stage, n))
bj::value drelm_json(const Counted& c) { return bj::object{{"stage", c.stage}, {"n", c.n}}; }

TEST_F(EmitterTest, DropReportSendsExactlyOnceOnEveryWayOut) {
    using Report = DrelmDropReport<Counted>;
    {
        Report r(context_with_scope("pellix"), DrelmName::history_v2_load);
        r.payload().stage = "done";
    }
    try {
        Report r(context_with_scope("pellix"), DrelmName::history_v2_load);
        r.payload().stage = "half-way";
        throw std::runtime_error("failed");
    } catch (const std::runtime_error&) {
    }
    {
        Report first(context_with_scope("pellix"), DrelmName::history_v2_load);
        Report moved(std::move(first));  // only the new owner reports
    }
    {
        DrelmDropReport<Counted, Counted> with_metrics(std::nullopt, DrelmName::history_v2_save);
        with_metrics.metrics().n = 4;
    }
    {
        DrelmDropReport<Counted> skipped(context_with_scope("pellix"), DrelmName::dup_toolcall, {}, {},
                                         [](const Counted& p, const NoDrelmMetrics&) { return p.n >= 2; });
    }
    auto events = sent();
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].categories().at("stage"), "done");
    EXPECT_EQ(events[1].categories().at("stage"), "half-way");
    EXPECT_EQ(events[2].categories().at("stage"), "start");
    EXPECT_EQ(events[3].name(), "kesto_corvo_history_v2_save");
    EXPECT_EQ(events[3].common().at("user_id"), "__fake_user__");
    EXPECT_EQ(events[3].metrics().at("n"), 4);
}

}  // namespace
}  // namespace corvo::telemetry_test
