/*
 * Checks tracing from its single parts up to the whole setup, with mock servers in place of the
 * trace collector and the monitoring service. The setup tests set the environment first, because
 * init_tracing chooses its exports by it, then create spans, shut down, and only then read the
 * requests, since the shutdown sends what is still buffered. The collector layer tests install a
 * subscriber for their own scope; spans and events made there reach a SpanEventStore, which hands
 * a registered span's events back through take_events.
 */
#include "http/mock_backend.hpp"
#include "telemetry/support.hpp"

#include "infrastructure/tracing/collector_layer.hpp"
#include "infrastructure/tracing/tracing_setup.hpp"

#include "corvo/base/deadline.hpp"

#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

namespace corvo::tracing {
namespace {

using http_test::MockBackend;
using telemetry_test::ScopedEnv;
using telemetry_test::ScopedPrivacy;
using namespace std::chrono_literals;
namespace bj = boost::json;

// Gathers the span names from all requests, as the exporter may spread spans over several posts. A
// body that is no JSON or lacks one of the levels throws and so fails the test.
std::vector<std::string> exported_names(const MockBackend& otlp) {
    std::vector<std::string> names;
    for (const auto& r : otlp.requests()) {
        const auto body = bj::parse(r.body);
        for (const auto& rs : body.at("resourceSpans").as_array())
            for (const auto& ss : rs.at("scopeSpans").as_array())
                for (const auto& s : ss.at("spans").as_array()) names.emplace_back(s.at("name").as_string());
    }
    return names;
}

TEST(OtlpExporter, PostsSpansAsOtlpJsonWithTheResource) {
    MockBackend otlp;
    OtlpSettings settings;
    settings.endpoint = otlp.url() + "/v1/traces";
    settings.headers = {{"x-team", "corvo"}};
    // A short delay lets the batch leave soon after the two spans are handed over, without waiting
    // for the shutdown.
    settings.schedule_delay = 50ms;
    auto exporter = OtlpExporter::start(settings);
    // A fixed start time makes the exact nanosecond values below possible.
    auto t0 = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
    exporter->export_span({"root", std::string(32, 'a'), std::string(16, 'b'), "", t0, t0 + 1500ms, {{"k", "v"}}, false});
    // The parent id repeats the root's span id, and the final true marks the span as failed, which
    // shows up as status code 2.
    exporter->export_span({"child", std::string(32, 'a'), std::string(16, 'c'), std::string(16, 'b'), t0, t0, {}, true});
    ASSERT_GE(otlp.wait_for_requests(1), 1u);
    EXPECT_TRUE(exporter->shutdown(2s));
    auto r = otlp.requests()[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/v1/traces");
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.header("x-team"), "corvo");
    auto rs = bj::parse(r.body).at("resourceSpans").at(0);
    EXPECT_EQ(rs.at("schemaUrl"), "https://opentelemetry.io/schemas/1.28.0");
    const auto& attrs = rs.at("resource").at("attributes").as_array();
    ASSERT_EQ(attrs.size(), 3u);
    EXPECT_EQ(attrs[0].at("key"), "service.name");
    EXPECT_EQ(attrs[0].at("value").at("stringValue"), "corvo");
    EXPECT_EQ(attrs[1].at("value").at("stringValue"), "0.1.0");
    EXPECT_EQ(attrs[2].at("value").at("stringValue"), "production");
    const auto& ss = rs.at("scopeSpans").at(0);
    EXPECT_EQ(ss.at("scope").at("name"), "tracing-otel-subscriber");
    const auto& spans = ss.at("spans").as_array();
    ASSERT_EQ(spans.size(), 2u);
    EXPECT_EQ(spans[0].at("traceId").as_string(), std::string(32, 'a'));
    // An empty parent id is left out of the JSON, not sent as an empty string.
    EXPECT_FALSE(spans[0].as_object().contains("parentSpanId"));
    EXPECT_EQ(spans[0].at("startTimeUnixNano"), "1700000000000000000");
    // Times are nanoseconds written as strings, as OTLP's JSON form does for 64-bit integers. The
    // root starts at 1700000000 s and lasts 1500 ms, which gives 1700000001500000000.
    EXPECT_EQ(spans[0].at("endTimeUnixNano"), "1700000001500000000");
    EXPECT_EQ(spans[0].at("attributes").at(0).at("key"), "k");
    EXPECT_EQ(spans[1].at("parentSpanId").as_string(), std::string(16, 'b'));
    EXPECT_EQ(spans[1].at("status").at("code"), 2);
}

TEST(OtlpExporter, DevelopmentModeNamesItsEnvironment) {
    // Even without spans the body carries the resource. Its third attribute is the environment,
    // which is "production" in the test above.
    auto body = otlp_trace_body({}, true);
    EXPECT_EQ(body.at("resourceSpans").at(0).at("resource").at("attributes").at(2).at("value").at("stringValue"),
              "develop");
}

TEST(OtlpSettings, ReadFromTheStandardEnvironment) {
    {
        // The endpoint for traces takes precedence over the general one, so a value from the
        // surrounding environment must not get in here.
        ScopedEnv a("OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", std::nullopt);
        ScopedEnv b("OTEL_EXPORTER_OTLP_ENDPOINT", "http://collector:4318/");
        ScopedEnv c("OTEL_EXPORTER_OTLP_HEADERS", "api-key=abc, x = y ,broken");
        ScopedEnv d("OTEL_EXPORTER_OTLP_TIMEOUT", "2500");
        auto s = otlp_settings_from_env(false);
        // The general endpoint gets the traces path appended, and its trailing slash is not
        // doubled. The endpoint for traces, tested further down, is used exactly as given.
        EXPECT_EQ(s.endpoint, "http://collector:4318/v1/traces");
        // Spaces around key and value are trimmed, and an entry without an equals sign is dropped
        // while the others stay.
        EXPECT_EQ(s.headers, (std::vector<std::pair<std::string, std::string>>{{"api-key", "abc"}, {"x", "y"}}));
        EXPECT_EQ(s.timeout, 2500ms);
    }
    ScopedEnv a("OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", "http://t:1/custom");
    EXPECT_EQ(otlp_settings_from_env(false).endpoint, "http://t:1/custom");
    // A time-out beyond what the clock counts is the longest wait, not a negative one that ends
    // every export at once.
    for (const char* ms : {"9223372036854775808", "18446744073709551615"}) {
        // The first value is 2^63, one more than a signed 64-bit count can hold. The second is
        // 2^64 - 1, which would turn into -1 if converted to signed.
        ScopedEnv d("OTEL_EXPORTER_OTLP_TIMEOUT", ms);
        EXPECT_EQ(otlp_settings_from_env(false).timeout, corvo::base::longest_wait) << ms;
    }
}

TEST(SpanFilter, DirectivesLevelsAndLongestTarget) {
    // A bare level is the default for targets without their own directive. The entry with an
    // unknown level must not spoil the others.
    auto f = SpanFilter::parse("error,drelm_tracing=info,corvo::chat=debug,garbage=loud");
    EXPECT_TRUE(f.enabled("drelm_tracing", Level::info));
    EXPECT_TRUE(f.enabled("drelm_tracing::internal", Level::info));
    EXPECT_FALSE(f.enabled("drelm_tracing", Level::debug));
    EXPECT_TRUE(f.enabled("corvo::chat::stream", Level::debug));
    // "corvo" lies above "corvo::chat", so that directive does not cover it and the default level
    // error applies.
    EXPECT_FALSE(f.enabled("corvo", Level::info));
    EXPECT_TRUE(f.enabled("corvo", Level::error));
    // A directive added later replaces the one for the same target, and off refuses even errors.
    f.add("drelm_tracing=off");
    EXPECT_FALSE(f.enabled("drelm_tracing", Level::error));
}

struct SetupTest : testing::Test {
    MockBackend monitoring;
    MockBackend otlp;
    ScopedPrivacy privacy{telemetry::PrivacyMode::off};
    TracingOverrides overrides() {
        TracingOverrides o;
        // Points the bridge at the mock server instead of a configured address.
        o.config = [url = monitoring.url()](const protocol::UserInfo&) { return std::pair<std::string, std::string>{url, "3"}; };
        OtlpSettings s;
        s.endpoint = otlp.url() + "/v1/traces";
        s.schedule_delay = 20ms;
        o.otlp = s;
        // Far longer than a test runs, so the bridge's records leave at shutdown and arrive as a
        // single request.
        o.transport.flush_interval = 60s;
        o.transport.post_timeout = 5s;
        return o;
    }
    // Creates one span of each kind: a base library span, an ordinary one and a telemetry one,
    // whose __metrics_event field names the record the bridge sends. All three are closed when the
    // function returns, so they are complete before the shutdown.
    void spans() {
        base::Span own("[RPC] process_ipc_request");
        TracingSpan ordinary("ordinary", "corvo::chat", Level::info);
        TracingSpan telemetry("execute_workflow", "drelm_tracing", Level::info,
                              {{"__metrics_event", std::string("kesto_corvo_v3_execute_workflow")}});
        auto in = telemetry.enter();
    }
};

TEST_F(SetupTest, WithExportOffNoTraceLeavesWhileTheBridgeStillSends) {
    ScopedEnv otlp_switch("PELLIX_CORVO_ENABLE_OTLP", std::nullopt);
    auto handles = init_tracing(overrides());
    // The absent provider shows that no exporter was set up, although the overrides name an
    // endpoint.
    EXPECT_EQ(handles.tracer_provider, nullptr);
    spans();
    shutdown_tracing(handles);
    EXPECT_TRUE(otlp.requests().empty());
    ASSERT_EQ(monitoring.requests().size(), 1u);
    auto list = bj::parse(monitoring.requests()[0].body).at("list").as_array();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].at("payload").at("name"), "kesto_corvo_v3_execute_workflow");
}

TEST_F(SetupTest, AtLogLevelErrorOnlyTelemetrySpansAreExported) {
    ScopedEnv otlp_switch("PELLIX_CORVO_ENABLE_OTLP", "1");
    ScopedEnv dev("PELLIX_DEV_MODE", std::nullopt);
    ScopedEnv quality("KESTO_PRODUCT_QUALITY", std::nullopt);
    ScopedEnv level("KESTO_CORVO_LOG_LEVEL", "error");
    auto handles = init_tracing(overrides());
    ASSERT_NE(handles.tracer_provider, nullptr);
    spans();
    shutdown_tracing(handles);
    // The ordinary span and the telemetry span are both at level info, so it is the drelm_tracing
    // target that lets one of them through at log level error.
    EXPECT_EQ(exported_names(otlp), (std::vector<std::string>{"execute_workflow"}));
    EXPECT_EQ(monitoring.requests().size(), 1u);
}

TEST_F(SetupTest, InDevelopmentModeEverySpanIsExported) {
    ScopedEnv otlp_switch("PELLIX_CORVO_ENABLE_OTLP", "true");
    ScopedEnv dev("PELLIX_DEV_MODE", "1");
    auto handles = init_tracing(overrides());
    spans();
    shutdown_tracing(handles);
    auto names = exported_names(otlp);
    // The order in which spans arrive is not part of this check.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"[RPC] process_ipc_request", "execute_workflow", "ordinary"}));
    auto body = bj::parse(otlp.requests().at(0).body);
    EXPECT_EQ(body.at("resourceSpans").at(0).at("resource").at("attributes").at(2).at("value").at("stringValue"),
              "develop");
}

TEST(TracingCollectorLayer, EventsReachCollectedSpansUpToTenLevelsAbove) {
    SpanEventStore store;
    ScopedSubscriber scoped(std::make_shared<Subscriber>(Subscriber{{std::make_shared<TracingCollectorLayer>(store)}}));
    // An event outside any span has to be harmless and must not turn up in a later list.
    event("corvo", Level::info, {{"message", std::string("no span")}});
    std::vector<std::unique_ptr<TracingSpan>> chain;
    // Each guard keeps its span entered, so the next span becomes its child. The guards are popped
    // from the back at the end, because a vector does not promise to destroy its elements
    // innermost first.
    std::vector<std::unique_ptr<TracingSpan::Entered>> entered;
    for (int i = 0; i < 12; ++i) {
        chain.push_back(std::make_unique<TracingSpan>("s" + std::to_string(i), "corvo", Level::info));
        entered.push_back(std::make_unique<TracingSpan::Entered>(chain.back()->data()));
    }
    const auto id = [&](int i) { return chain[static_cast<std::size_t>(i)]->data()->id; };
    store.register_span(id(0));   // 11 levels above the last span
    store.register_span(id(1));   // 10 levels above
    store.register_span(id(10));  // the last span's parent
    // The last span was created before any registration and is not registered itself, so the layer
    // has to note parentage for such spans too.
    EXPECT_EQ(store.parent_of(id(11)), id(10));
    EXPECT_EQ(store.children_of(id(10)), (std::set<std::uint64_t>{id(11)}));
    event("http", Level::debug, {{"message", std::string("sent")}});
    event("http", Level::warn, {{"status", std::int64_t{5}}});
    // A registered span that no event reached gives an empty list, while the unregistered s5 below
    // gives no list at all. Events raised in s11 climb as far as s1, ten levels up, and stop short
    // of s0.
    auto far = store.take_events(id(0));
    ASSERT_TRUE(far);
    EXPECT_TRUE(far->empty());
    auto ten = store.take_events(id(1));
    ASSERT_TRUE(ten);
    ASSERT_EQ(ten->size(), 2u);
    EXPECT_EQ((*ten)[0].message, "sent");
    EXPECT_EQ((*ten)[0].level, Level::debug);
    EXPECT_EQ((*ten)[0].target, "http");
    EXPECT_TRUE((*ten)[0].time);
    // The second event has only a status field, and is kept with neither message nor time.
    EXPECT_FALSE((*ten)[1].message);
    EXPECT_FALSE((*ten)[1].time);
    // Each collected ancestor has its own list, so taking the events of s1 leaves these in place.
    EXPECT_EQ(store.take_events(id(10))->size(), 2u);
    EXPECT_FALSE(store.take_events(id(5)));
    while (!entered.empty()) entered.pop_back();
}

}  // namespace
}  // namespace corvo::tracing

namespace corvo::tracing {
namespace {

TEST(TracingCollectorLayer, TheLibrarysLogLinesReachTheCollectedSpan) {
    SpanEventStore store;
    ScopedSubscriber scoped(std::make_shared<Subscriber>(Subscriber{{std::make_shared<TracingCollectorLayer>(store)}}));
    // The observer is set for the whole process. It turns log lines into events, which then take
    // the same way to the store as the events of the test above.
    base::set_log_observer(&forward_log_line);
    CORVO_LOG_ERROR("outside any span");
    {
        TracingSpan request("http_request", "corvo::http", Level::info);
        store.register_span(request.data()->id);
        auto in = request.enter();
        TracingSpan inner("dns", "corvo::http", Level::debug);
        auto in_inner = inner.enter();
        // Logged inside the inner span, which is not registered, so the line has to climb one
        // level to the request. The error logged before the request existed must not be in its
        // list.
        CORVO_LOG_WARN("[HTTP] slow answer");
        auto events = store.take_events(request.data()->id);
        ASSERT_TRUE(events);
        ASSERT_EQ(events->size(), 1u);
        EXPECT_EQ((*events)[0].message, "[HTTP] slow answer");
        EXPECT_EQ((*events)[0].level, Level::warn);
    }
    // Takes the observer off again, so log lines of later tests are no longer forwarded.
    base::set_log_observer(nullptr);
}

}  // namespace
}  // namespace corvo::tracing
