// The gateway's timing costs entered into the running request's timing record.

#include "domain/model/service/timing_cost.hpp"
#include "infrastructure/telemetry/timing_events.hpp"

#include "corvo/base/trace.hpp"

#include <gtest/gtest.h>

namespace corvo::model {
namespace {

using telemetry::TimingKind;

// Runs `parse` inside a trace whose chat and fast-apply records exist, and gives back the record.
class TimingCost : public ::testing::Test {
protected:
    void SetUp() override {
        enter = std::make_unique<base::Span::Enter>(span);
        telemetry::start_timing_events(span.trace_id(), TimingKind::chat);
        telemetry::start_timing_events(span.trace_id(), TimingKind::fast_apply);
    }
    void TearDown() override {
        (void)telemetry::remove_timing_events(span.trace_id(), TimingKind::chat);
        (void)telemetry::remove_timing_events(span.trace_id(), TimingKind::fast_apply);
    }
    telemetry::TimingRecord record(TimingKind kind = TimingKind::chat) {
        return *telemetry::timing_record_of(telemetry::timing_events_key(span.trace_id(), kind));
    }
    base::Span span{"timing_cost_test"};
    std::unique_ptr<base::Span::Enter> enter;
};

TEST_F(TimingCost, AnEmptyEventEntersEveryTimingAsZero) {
    parse_timing_cost_event(false, "{}");
    auto r = record();
    EXPECT_EQ(r.events.size(), 23u);
    for (const auto& [name, value] : r.events) EXPECT_EQ(value, 0u) << name;
    EXPECT_EQ(r.server_timing_info, "{}");
    EXPECT_EQ(r.model_name, "");
    EXPECT_EQ(r.model_provider_name, "");
    EXPECT_EQ(r.model_account_type, "");
    EXPECT_EQ(r.model_account_name, "");
    EXPECT_EQ(r.is_server_retried, false);
    EXPECT_TRUE(record(TimingKind::fast_apply).events.empty());
}

TEST_F(TimingCost, ValuesDetailsAndIdentifiers) {
    parse_timing_cost_event(
        false,
        R"({"queue_timing":5,"middleware_processing_time":6,"platform_detail":{"network_latency":7,"other":null},)"
        R"("preprocessing_detail":null,"post_processing_detail":{"other":8},"agent_preprocess_timing":9,)"
        R"("is_retry":true,"account_type":"t","account_name":"n","config_name":"c","provider_model_name":"p",)"
        R"("extra":{"ignored":[1]}})");
    auto r = record();
    EXPECT_EQ(r.events.at("svr_01_queue_timing"), 5u);
    EXPECT_EQ(r.events.at("svr_09_middleware_processing_timing"), 6u);
    EXPECT_EQ(r.events.at("svr__06_platform_network_latency"), 7u);
    EXPECT_EQ(r.events.at("svr__06_platform_other"), 0u);
    EXPECT_EQ(r.events.at("svr__02_preprocess_check_risk"), 0u);
    EXPECT_EQ(r.events.at("svr__04_postprocess_other"), 8u);
    EXPECT_EQ(r.events.at("svr_11_cloud_agent_preprocessing"), 9u);
    EXPECT_EQ(r.model_name, "c");
    EXPECT_EQ(r.model_provider_name, "p");
    EXPECT_EQ(r.model_account_type, "t");
    EXPECT_EQ(r.model_account_name, "n");
    EXPECT_EQ(r.is_server_retried, true);

    // a second event replaces the identifiers and the raw text, never a timing
    parse_timing_cost_event(false, R"({"queue_timing":50,"config_name":"c2"})");
    r = record();
    EXPECT_EQ(r.events.at("svr_01_queue_timing"), 5u);
    EXPECT_EQ(r.model_name, "c2");
    EXPECT_EQ(r.is_server_retried, false);
    EXPECT_EQ(r.server_timing_info, R"({"queue_timing":50,"config_name":"c2"})");
}

TEST_F(TimingCost, RejectedEventsKeepOnlyTheRawText) {
    const char* rejected[] = {R"({"queue_timing":1,"queue_timing":2})", R"({"queue_timing":1.5})",
                              R"({"queue_timing":-1})", R"([1,2])", "not json", R"({"is_retry":"yes"})"};
    for (const char* text : rejected) {
        parse_timing_cost_event(false, text);
        auto r = record();
        EXPECT_TRUE(r.events.empty()) << text;
        EXPECT_EQ(r.server_timing_info, text);
        EXPECT_FALSE(r.model_name) << text;
    }
}

TEST_F(TimingCost, FastApplyGoesToItsOwnRecord) {
    parse_timing_cost_event(true, R"({"queue_timing":3})");
    EXPECT_EQ(record(TimingKind::fast_apply).events.at("svr_01_queue_timing"), 3u);
    EXPECT_TRUE(record(TimingKind::chat).events.empty());
}

TEST(TimingCostOutsideATrace, StoresNothing) {
    parse_timing_cost_event(false, R"({"queue_timing":3})");  // no current trace: nothing to do, nothing fails
}

}  // namespace
}  // namespace corvo::model
