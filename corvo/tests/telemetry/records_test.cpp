/*
 * Checks the records that telemetry builds and keeps in memory: durations read from reply headers,
 * span timings by id, named times per trace and kind, the JSON form of the collector context, and
 * the privacy allow list. A timing record is started, filled through its key, read and removed,
 * and times added without a started record are dropped. The stores and the privacy source belong
 * to the whole process, so the tests use ids and trace names of their own. Nothing is sent over a
 * network.
 */
#include "infrastructure/telemetry/http_timing.hpp"
#include "infrastructure/telemetry/privacy.hpp"
#include "infrastructure/telemetry/quenby.hpp"
#include "infrastructure/telemetry/timing_events.hpp"

#include "corvo/base/trace.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

namespace corvo::telemetry {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

TEST(ServerTiming, EntriesStampsAndFaults) {
    // An expected value of nullopt means that the headers must leave that duration unset.
    struct Case {
        Headers headers;
        std::optional<std::int64_t> edge, origin, agw;
    };
    // Commas separate entries and semicolons their parameters. Only whole, non-negative numbers
    // count: 12.5 and -1 are dropped, while +4 reads as 4. Of two headers the later one wins, 7
    // over 5, but within one entry the first dur stays, 3 and not 9.
    std::vector<Case> cases = {
        {{{"server-timing", "edge;dur=12, origin;desc=x;dur=30"}}, 12, 30, std::nullopt},
        {{{"server-timing", "edge;dur=12.5"}}, std::nullopt, std::nullopt, std::nullopt},
        {{{"server-timing", "edge"}}, std::nullopt, std::nullopt, std::nullopt},
        {{{"Server-Timing", "edge;dur=5"}, {"server-timing", "edge;dur=7"}}, 7, std::nullopt, std::nullopt},
        {{{"server-timing", "qz_agw;dur=3;dur=9"}}, std::nullopt, std::nullopt, 3},
        {{{"server-timing", "qz_agw;dur=+4, edge;dur=-1"}}, std::nullopt, std::nullopt, 4},
    };
    for (const auto& c : cases) {
        HttpDurations d;
        collect_server_timing(c.headers, d);
        EXPECT_EQ(d.http_cdn_edge_duration, c.edge) << c.headers[0].second;
        EXPECT_EQ(d.http_cdn_origin_duration, c.origin) << c.headers[0].second;
        EXPECT_EQ(d.http_agw_duration, c.agw) << c.headers[0].second;
        // Set for every case, even where no entry could be read.
        EXPECT_TRUE(d.response_time);
    }
    HttpDurations d;
    collect_server_timing({{"x-recv-ts", "1000"}, {"X-Send-Ts", "1250"}}, d);
    EXPECT_EQ(d.backend_received_time, 1000);
    EXPECT_EQ(d.backend_send_time, 1250);
    // The difference of the two stamps: 1250 - 1000.
    EXPECT_EQ(d.http_backend_duration, 250);
    HttpDurations one;
    collect_server_timing({{"x-recv-ts", "1000"}}, one);
    // One stamp without the other is dropped altogether, so that no half pair is reported.
    EXPECT_FALSE(one.backend_received_time || one.backend_send_time || one.http_backend_duration);
}

TEST(SpanTimings, RegisterAppendTake) {
    EXPECT_FALSE(take_span_timings(77));
    register_span_timings(77);
    EXPECT_TRUE(append_span_timing(77, {"llm", 1, 2}));
    // Appending does not register an id: 78 was never registered, so its timing is refused.
    EXPECT_FALSE(append_span_timing(78, {"other", 1, 2}));
    auto taken = take_span_timings(77);
    ASSERT_TRUE(taken);
    ASSERT_EQ(taken->size(), 1u);
    // Taking also ends the registration, so a second take finds nothing.
    EXPECT_FALSE(take_span_timings(77));
    EXPECT_FALSE(is_collected_target("boost::beast::websocket"));
    // The exclusion covers the targets nested below the excluded one too.
    EXPECT_FALSE(is_collected_target("boost::beast::websocket::frame"));
    EXPECT_TRUE(is_collected_target("corvo::chat"));
}

TEST(TimingEvents, FirstTimeWinsTimesIncreaseAndExplicitTimesStay) {
    std::string trace = "trace-a";
    start_timing_events(trace, TimingKind::chat);
    std::string key = timing_events_key(trace, TimingKind::chat);
    EXPECT_EQ(key, "timing_events_trace-a_chat");
    // Far ahead of the present clock, so the times filled in below cannot come from the clock.
    // They must be the latest time plus one, which makes them exact: future + 1, then future + 2.
    std::uint64_t future = 4'000'000'000'000;
    add_timing_event(key, "svr_01_queue_timing", future);
    add_timing_event(key, "rs_02_get_session");
    add_timing_event(key, "rs_03_get_history_message");
    // The name already has a time, so even an explicit one is ignored.
    add_timing_event(key, "rs_02_get_session", 5);
    add_timing_event(key, "svr__06_platform_other", 7);  // smaller than the latest: kept as given
    auto events = timing_events_of(trace, TimingKind::chat).value();
    EXPECT_EQ(events["rs_02_get_session"], future + 1);
    EXPECT_EQ(events["rs_03_get_history_message"], future + 2);
    EXPECT_EQ(events["svr__06_platform_other"], 7u);
    EXPECT_FALSE(timing_events_of(trace, TimingKind::fast_apply));  // the kinds are independent
    EXPECT_TRUE(remove_timing_events(trace, TimingKind::chat));
    EXPECT_FALSE(remove_timing_events(trace, TimingKind::chat));
    add_timing_event(key, "rs_02_get_session");  // after removal: dropped
    EXPECT_FALSE(timing_events_of(trace, TimingKind::chat));
}

TEST(TimingEvents, TheLeastRecentlyUsedRecordGoesFirst) {
    // From 0 to 100 makes 101 records, one more than the store keeps, so the oldest has to go.
    for (int i = 0; i <= 100; ++i) start_timing_events("lru-" + std::to_string(i), TimingKind::chat);
    EXPECT_FALSE(remove_timing_events("lru-0", TimingKind::chat));
    // Starting an existing trace again renews its age and adds no record. The next new trace
    // therefore pushes out lru-2, now the oldest.
    start_timing_events("lru-1", TimingKind::chat);  // used again: now the most recent
    start_timing_events("lru-extra", TimingKind::chat);
    EXPECT_TRUE(remove_timing_events("lru-1", TimingKind::chat));
    EXPECT_FALSE(remove_timing_events("lru-2", TimingKind::chat));
    EXPECT_EQ(timing_event_names.front(), "rs_01_chat_begin");
    EXPECT_EQ(timing_event_names.back(), "svr_11_cloud_agent_middleware");
}

TEST(TimingEvents, TheCurrentTraceDecides) {
    EXPECT_FALSE(get_timing_events());
    // Without a span entered there is no trace to file the record under, so the call has no
    // effect.
    start_timing_events(TimingKind::fast_apply);  // no current trace: nothing
    base::Span span("request");
    // Makes the span current until the end of the scope. It is declared after the span, so it is
    // undone before the span goes.
    base::Span::Enter enter(span);
    start_timing_events(TimingKind::fast_apply);
    start_timing_events(TimingKind::chat);
    set_timing_logid("log-1");
    // Names the trace explicitly and reaches the same record that the calls without a trace opened
    // for the current span.
    record_timing_event(span.trace_id(), TimingKind::fast_apply, "rs_01_chat_begin");
    auto events = get_timing_events();
    ASSERT_TRUE(events);
    // Both kinds are started, but only fast_apply was given this name, so finding it shows that
    // the lookup without a kind reaches that record.
    EXPECT_TRUE(events->contains("rs_01_chat_begin"));
    EXPECT_TRUE(remove_timing_events(TimingKind::fast_apply));
    EXPECT_TRUE(remove_timing_events(TimingKind::chat));
}

TEST(QuenbyRecords, ContextReadsAndWrites) {
    auto ctx = json::from_value<QuenbyCollectorContext>(
        boost::json::parse(R"({"region":"cn","quenby_config":{"host":"h","appId":"1","appKey":"k"},"scope":"s","x":1})"));
    ASSERT_TRUE(ctx) << ctx.error().message;
    // A missing login_scope reads as unset and is written back as null, while the unknown member x
    // is lost on the way.
    EXPECT_FALSE(ctx->login_scope);
    EXPECT_EQ(boost::json::serialize(json::encode(*ctx)),
              R"({"region":"cn","quenby_config":{"host":"h","appId":"1","appKey":"k"},"scope":"s","login_scope":null})");
    auto missing = json::from_value<QuenbyCollectorContext>(
        boost::json::parse(R"({"region":"cn","quenby_config":{"host":"h","appId":"1","appKey":"k"}})"));
    // Unlike login_scope, scope has to be present.
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().message.find("missing field `scope`"), std::string::npos) << missing.error().message;
    // The array form needs all four positions, even that of the optional member, because position
    // alone tells the members apart.
    auto short_array = json::from_value<QuenbyCollectorContext>(boost::json::parse(R"(["cn",{"host":"h","appId":"1","appKey":"k"},"s"])"));
    ASSERT_FALSE(short_array);
    EXPECT_NE(short_array.error().message.find("struct QuenbyCollectorContext with 4 elements"), std::string::npos)
        << short_array.error().message;
    auto header = json::encode(QuenbyCustomHeader{});
    // A header with nothing filled in still writes all of its members, with kesto_uid first.
    EXPECT_EQ(header.as_object().size(), 13u);
    EXPECT_EQ(header.as_object().begin()->key(), "kesto_uid");
}

TEST(PrivacyAllowList, ExactNamesOnly) {
    EXPECT_TRUE(is_privacy_allowed_event("kesto_corvo_toolcall"));
    EXPECT_TRUE(is_privacy_allowed_event("kesto_corvo_react_error"));
    EXPECT_TRUE(is_privacy_allowed_event(corvo_start_manager_event));
    EXPECT_FALSE(is_privacy_allowed_event("KESTO_CORVO_TOOLCALL"));
    EXPECT_FALSE(is_privacy_allowed_event("kesto_corvo_toolcall "));
    EXPECT_FALSE(is_privacy_allowed_event(""));
    // Clears whatever source an earlier test may have left. Without one the mode is unknown, and
    // that withholds names off the list just as privacy mode does.
    set_privacy_mode_source(nullptr);
    EXPECT_EQ(current_privacy_mode(), PrivacyMode::unknown);
    EXPECT_FALSE(telemetry_event_allowed("anything"));
}

}  // namespace
}  // namespace corvo::telemetry
