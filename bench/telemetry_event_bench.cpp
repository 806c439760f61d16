// One request's monitoring event ("kesto_corvo_ws_handler") with the privacy mode off, through the
// emitter and the process-wide collector (whose monitoring domain is empty here, so each batch of 20
// fails to send), beside building the event's record alone. Both rows report the CPU time of the
// whole process per event, the collector's threads included.
#include "infrastructure/telemetry/drelm_collector.hpp"
#include "infrastructure/telemetry/drelm_event.hpp"
#include "infrastructure/telemetry/events/emitter.hpp"
#include "infrastructure/telemetry/privacy.hpp"

#include "figure_table.hpp"

#include <benchmark/benchmark.h>

#include <boost/json/object.hpp>

#include <chrono>
#include <ctime>
#include <thread>

namespace {

namespace bj = boost::json;
using namespace corvo::telemetry;

constexpr int events_per_round = 2000;

double process_cpu_seconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

DrelmEventContext bench_context() {
    DrelmEventContext ctx;
    ctx.user_info.user_id = "bench-user";
    ctx.connect_session_id = "bench-session";
    return ctx;
}

bj::object ping_payload() {
    bj::object payload;
    payload["service"] = "healthcheck";
    payload["method"] = "ping";
    return payload;
}

bj::object ping_metrics() {
    bj::object metrics;
    metrics["response_size_bytes"] = 42;
    metrics["cost_time"] = 0;
    return metrics;
}

// The mode of an IDE that has not told it yet.
struct ModeOff final : PrivacyModeSource {
    PrivacyMode privacy_mode(const DrelmEventContext*) const override { return PrivacyMode::off; }
};

// Until the collector has taken every record and its sends have had time to end.
void settle() {
    auto collector = global_web_drelm_collector();
    for (int i = 0; i < 2000 && collector->buffered() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

void BM_DrelmEventRecordOnly(benchmark::State& state) {
    const auto ctx = bench_context();
    const auto name = *DrelmEventName::parse("kesto_corvo_ws_handler");
    for (auto _ : state) {
        const double before = process_cpu_seconds();
        for (int i = 0; i < events_per_round; ++i) {
            DrelmExtras extras;
            extras.values["code"] = "0";
            const bj::value payload = ping_payload();
            const bj::value metrics = ping_metrics();
            auto record = build_drelm_event_record(ctx, name, payload, &metrics, &extras, 0);
            benchmark::DoNotOptimize(record);
        }
        state.SetIterationTime((process_cpu_seconds() - before) / events_per_round);
    }
}

void BM_DrelmEventEmitted(benchmark::State& state) {
    const auto ctx = bench_context();
    set_privacy_mode_source(std::make_shared<ModeOff>());
    settle();  // the collector and its runtime exist before the first round
    for (auto _ : state) {
        const double before = process_cpu_seconds();
        for (int i = 0; i < events_per_round; ++i) {
            auto extras = std::make_shared<DrelmExtras>();
            set_drelm_event_extra(extras, "code", std::int32_t{0});
            end_drelm_event_with_metrics(start_drelm_timer(), extras, "kesto_corvo_ws_handler", ping_payload(),
                                         ping_metrics(), &ctx);
        }
        settle();
        state.SetIterationTime((process_cpu_seconds() - before) / events_per_round);
    }
}

BENCHMARK(BM_DrelmEventRecordOnly)->Iterations(3)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DrelmEventEmitted)->Iterations(3)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    return bench_table::run(argc, argv, [](const bench_table::TimeCollector& t) {
        return std::vector{bench_table::beside("one monitoring event, collector included",
                                               t.us("BM_DrelmEventEmitted/iterations:3/manual_time"),
                                               t.us("BM_DrelmEventRecordOnly/iterations:3/manual_time"), "us",
                                               "(its record built alone)", bench_table::ratio_at_most(4))};
    });
}
