/*
 * Checks how tracing spans and events turn into Drelm records and how those records leave as an
 * HTTP batch. The fixture tests install a subscriber whose layer hands records to an in-memory
 * capture, then create spans, usually beneath a root that carries user and session data. A span's
 * record appears when the span closes, so the inner blocks matter: they end before the span's
 * record is read. The last test puts a client behind the same layer and closes it before looking
 * at the mock collector.
 */
#include "http/mock_backend.hpp"
#include "telemetry/support.hpp"

#include "infrastructure/tracing/drelm_bridge.hpp"
#include "infrastructure/common/app_runtime_info.hpp"
#include "infrastructure/tracing/drelm_client.hpp"

#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

#include <thread>

namespace corvo::tracing {
namespace {

using http_test::MockBackend;
using telemetry_test::ScopedEnv;
using telemetry_test::ScopedPrivacy;
using namespace std::chrono_literals;
namespace bj = boost::json;

struct Captured final : DrelmCapture {
    std::mutex m;
    std::vector<DrelmSpanRecord> records;
    void capture(DrelmSpanRecord r) override {
        std::lock_guard lock(m);
        records.push_back(std::move(r));
    }
};

struct BridgeTest : testing::Test {
    // Must stay above scoped, whose initializer passes this pointer to the layer. Members are
    // built in declaration order, so swapping them would read a pointer that is not yet
    // constructed.
    std::shared_ptr<Captured> captured = std::make_shared<Captured>();
    ScopedSubscriber scoped{std::make_shared<Subscriber>(Subscriber{{std::make_shared<DrelmTracingLayer>(captured)}})};

    std::shared_ptr<const DrelmTraceContext> context() {
        auto c = std::make_shared<DrelmTraceContext>();
        c->session = "conn-1";
        c->user.user_id = "user-9";
        c->user.name = "Ada";
        c->user.scope = "vpc";
        c->custom = bj::object{{"ide_lang", "en"}, {"nothing", nullptr}};
        return c;
    }
};

TEST_F(BridgeTest, ATelemetrySpanBecomesOneRecordWithItsFieldsMetricsAndCostTime) {
    {
        auto root = open_drelm_root(context());
        auto in_root = root.enter();
        // Field names decide where a value lands. __metrics_event names the record. A metrics.
        // prefix puts numbers into metrics without the prefix, so metrics.turns gives turns = 3,
        // while text and NaN are dropped. A context. prefix leads to the context, and the other
        // values become text fields, so true is stored as "true".
        TracingSpan span("handle", "drelm_tracing", Level::info,
                         {{"__metrics_event", std::string("kesto_corvo_task_plan_finish")},
                          {"model_name", std::string("m1")},
                          {"native_function_call", true},
                          {"metrics.turns", std::int64_t{3}},
                          {"metrics.as_text", std::string("3")},
                          {"metrics.nan", std::numeric_limits<double>::quiet_NaN()},
                          {"context.retry", std::int64_t{7}},
                          {"payload_bytes", Formatted{"b\"ab\""}}});
        auto in_span = span.enter();
        std::this_thread::sleep_for(20ms);
        // Neither this event nor the next names a record of its own, so both are folded into the
        // enclosing span: the token count joins its metrics, the error its fields.
        event("drelm_tracing", Level::info, {{"__dummy_event", true}, {"metrics.real_input_token", std::uint64_t{100}}});
        event("drelm_tracing", Level::error, {{"error", std::string("model refused")}});
    }
    ASSERT_EQ(captured->records.size(), 1u);
    const auto& r = captured->records[0];
    EXPECT_EQ(r.name, "kesto_corvo_task_plan_finish");
    EXPECT_EQ(r.user.user_id, "user-9");
    EXPECT_EQ(r.metrics.at("turns"), 3);
    EXPECT_EQ(r.metrics.at("real_input_token"), 100u);
    EXPECT_FALSE(r.metrics.contains("as_text"));
    EXPECT_FALSE(r.metrics.contains("nan"));
    ASSERT_TRUE(r.metrics.contains("cost_time"));
    EXPECT_GE(r.metrics.at("cost_time").as_double(), 0.015);
    // Comparing whole objects also proves that __metrics_event, __dummy_event and the dropped
    // metrics do not end up in fields.
    EXPECT_EQ(r.fields, (bj::object{{"model_name", "m1"}, {"native_function_call", "true"}, {"payload_bytes", "b\"ab\""},
                                    {"error", "model refused"}}));

    // The time is passed in, so view_id can be checked exactly. Context values are turned into
    // text on the way, so a retry of 7 reads "7".
    auto e = to_drelm_event(r, 1700000000123ULL);
    EXPECT_EQ(e.at("ev_type"), "custom");
    EXPECT_EQ(e.at("payload").at("name"), "kesto_corvo_task_plan_finish");
    EXPECT_EQ(e.at("payload").at("type"), "event");
    const auto& common = e.at("common").as_object();
    EXPECT_EQ(common.at("bid"), "unknown");
    EXPECT_EQ(common.at("session_id"), "conn-1");
    EXPECT_EQ(common.at("env"), "product");
    EXPECT_EQ(common.at("view_id"), "Corvo 1700000000123");
    const auto& ctx = common.at("context").as_object();
    EXPECT_EQ(ctx.at("retry"), "7");
    EXPECT_EQ(ctx.at("ide_lang"), "en");
    EXPECT_FALSE(ctx.contains("nothing"));
    EXPECT_EQ(ctx.at("scope"), "vpc");
    EXPECT_EQ(ctx.at("user_name"), "Ada");
}

TEST_F(BridgeTest, AMonitoringSpanNamesItsEventAndTakesItsErrorWithoutBeingEntered) {
    {
        auto root = open_drelm_root(context());
        auto in_root = root.enter();
        auto span = drelm_span("handle", "kesto_corvo_v3_create_agent", {{"model_name", std::string("m1")}});
        // The span is not entered, so the error is attached through the span object rather than
        // through whichever span is current. The user still comes from the root, which is entered
        // when the span is created.
        drelm_span_error(span, "task environment not available");
    }
    ASSERT_EQ(captured->records.size(), 1u);
    EXPECT_EQ(captured->records[0].name, "kesto_corvo_v3_create_agent");
    EXPECT_EQ(captured->records[0].user.user_id, "user-9");
    EXPECT_EQ(captured->records[0].fields,
              (bj::object{{"model_name", "m1"}, {"error", "task environment not available"}}));
}

TEST_F(BridgeTest, WhichSpansAndEventsBecomeRecords) {
    {
        TracingSpan ordinary("work", "corvo::chat", Level::info, {{"__metrics_event", std::string("x")}});
        auto in = ordinary.enter();
        // This event has a telemetry target and a name, but the span around it is not telemetry,
        // so nothing is recorded.
        event("drelm_tracing", Level::info, {{"__metrics_event", std::string("inside_ordinary")}});
    }
    EXPECT_TRUE(captured->records.empty()) << "neither a non-telemetry span nor an event under it";
    {
        // A sub-target of drelm_tracing counts as telemetry too. Closing is enough to produce the
        // record, but a span that was not entered has no cost_time, and without a root the user
        // becomes __fake_user__.
        TracingSpan never_entered("s", "drelm_tracing::sub", Level::info, {{"__metrics_event", std::string("lonely")}});
    }
    ASSERT_EQ(captured->records.size(), 1u);
    EXPECT_EQ(captured->records[0].name, "lonely");
    EXPECT_FALSE(captured->records[0].metrics.contains("cost_time"));
    EXPECT_EQ(captured->records[0].user.user_id, "__fake_user__");
    EXPECT_EQ(common::login_scope_text(captured->records[0].user), "unknown");
    {
        auto root = open_drelm_root(context());
        auto in = root.enter();
        // A named event directly under the root becomes its own record at once, without waiting
        // for a span to close, and carries no cost_time.
        event("drelm_tracing", Level::info, {{"__metrics_event", std::string("at_once")}, {"metrics.total_token", 5.5}});
        ASSERT_EQ(captured->records.size(), 2u) << "captured before the root closes";
    }
    EXPECT_EQ(captured->records[1].name, "at_once");
    EXPECT_EQ(captured->records[1].metrics, (bj::object{{"total_token", 5.5}}));
    EXPECT_EQ(captured->records.size(), 2u) << "the root itself is no record";
}

TEST_F(BridgeTest, TheOutermostRootContextWins) {
    auto inner = std::make_shared<DrelmTraceContext>();
    inner->session = "inner";
    {
        int called = 0;
        auto outer = open_drelm_root(context(), [&](const DrelmTraceContext&) { ++called; });
        EXPECT_EQ(called, 1);
        auto a = outer.enter();
        // This root is entered as well, yet the span below it still reports session conn-1: a root
        // opened inside another does not replace the context.
        auto nested = open_drelm_root(inner);
        auto b = nested.enter();
        TracingSpan span("s", "drelm_tracing", Level::info, {{"__metrics_event", std::string("n")}});
    }
    ASSERT_EQ(captured->records.size(), 1u);
    EXPECT_EQ(std::get<RequestEntry>(captured->records[0].context.at("request")).session, "conn-1");
}

TEST(DrelmClient, SpansLeaveThroughTheTransportToTheCollectorWithIntegrationsApplied) {
    ScopedPrivacy privacy(telemetry::PrivacyMode::off);
    MockBackend collector;
    DrelmClientOptions options;
    // Far longer than the test should run, so the three records travel together in the one request
    // that close() brings about.
    options.transport.flush_interval = 60s;
    options.transport.post_timeout = 5s;
    options.transport_factory = make_transport;
    EnvEntry env;
    env.machine_id = "machine-1";
    options.integrations = {std::make_shared<OsIntegration>(), std::make_shared<TracingIntegration>(),
                            std::make_shared<EnvIntegration>(env),
                            std::make_shared<ConfigIntegration>([url = collector.url()](const protocol::UserInfo&) {
                                return std::pair<std::string, std::string>{url, "7"};
                            })};
    auto client = std::make_shared<DrelmClient>(options);
    ScopedSubscriber scoped(std::make_shared<Subscriber>(Subscriber{{std::make_shared<DrelmTracingLayer>(client)}}));
    std::string span_trace;
    {
        auto c = std::make_shared<DrelmTraceContext>();
        c->user.user_id = "u";
        auto root = open_drelm_root(c);
        auto in = root.enter();
        for (int i = 0; i < 3; ++i) {
            TracingSpan s("toolcall_execute", "drelm_tracing", Level::info,
                          {{"__metrics_event", std::string("kesto_corvo_toolcall")}, {"token", std::string("sk-live-123")}});
            auto e = s.enter();
            // Each pass overwrites this, so the last span's trace id is later compared with the
            // first listed record. They match because spans under one root share a trace.
            span_trace = s.data()->trace_id;
        }
        event("drelm_tracing", Level::info, {{"__metrics_event", std::string("")}});  // no name: dropped
        // a name outside the catalogue is reported and dropped
        TracingSpan odd("odd", "drelm_tracing", Level::info, {{"__metrics_event", std::string("not_an_event")}});
        auto in_odd = odd.enter();
    }
    // Runs after the block, once the spans have closed and handed over their records. Of five
    // candidates, the three tool calls are sent; the nameless event and the unknown name are not.
    EXPECT_TRUE(client->close(5s));
    ASSERT_EQ(collector.requests().size(), 1u);
    auto r = collector.requests()[0];
    EXPECT_EQ(r.target, "/monitor_browser/collect/batch/?biz_id=7");
    EXPECT_EQ(r.body.find("sk-live-123"), std::string::npos) << "secret field left the process";
    auto list = bj::parse(r.body).at("list").as_array();
    ASSERT_EQ(list.size(), 3u);
    const auto& ctx = list[0].at("common").at("context");
    EXPECT_EQ(ctx.at("machine_id"), "machine-1");
    EXPECT_EQ(ctx.at("system"), "macos");
    EXPECT_EQ(ctx.at("tracing_id").as_string(), span_trace);
    EXPECT_EQ(ctx.at("span_id").as_string().size(), 16u);
    EXPECT_EQ(list[0].at("common").at("bid"), "7");
}

}  // namespace
}  // namespace corvo::tracing
