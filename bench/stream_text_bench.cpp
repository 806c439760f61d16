// Streamed text through `corvo-host chat`: the library's model is the scripted back end, which
// answers the turn's one request with a text of 5,000 tokens, once as 5,000 one-token events and
// once as one event holding the same text. The host's own CPU time (user and system, every thread)
// is read from the kernel when the host is reaped; the figure is the CPU each streamed text event
// costs from the model's socket to the IDE's line: (CPU of the 5,000-event chat - CPU of the
// one-event chat) / 5,000, on the default road (the agent process) and on the client-rendered plan
// loop (--v2). The events are paced a millisecond apart, as a model writes, so that waiting that
// burns CPU between two events counts against them.

#include "figure_table.hpp"
#include "host_chat.hpp"

#include <benchmark/benchmark.h>
#include <boost/json.hpp>

#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using corvo::http_test::Chunk;
using corvo::http_test::Step;

constexpr int tokens = 5000;
constexpr auto token_pause = 1ms;
const std::string token = "word ";
std::string text_event(const std::string& text) { return host_chat::chunk({{"index", 0}, {"delta", {{"content", text}}}}); }

// The answer: the text in `pieces` events (paced when more than one), then the stop and [DONE].
Step answer(int pieces) {
    Step step;
    step.headers = {{"Content-Type", "text/event-stream"}};
    if (pieces == 1) {
        std::string all;
        for (int i = 0; i < tokens; ++i) all += token;
        step.chunks.push_back(Chunk{0ms, text_event(all)});
    } else {
        step.chunks.push_back(Chunk{token_pause, text_event(token), static_cast<std::uint64_t>(pieces)});
    }
    step.chunks.push_back(
        Chunk{0ms, host_chat::chunk({{"index", 0}, {"delta", json::object{}}, {"finish_reason", "stop"}},
                                    R"(,"usage":{"prompt_tokens":10,"completion_tokens":5000,"total_tokens":5010})")});
    step.chunks.push_back(Chunk{0ms, host_chat::event("[DONE]")});
    return step;
}

struct Fixture : host_chat::Setup {
    Fixture() : Setup("corvo-stream-text-bench") {}
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

struct Used {
    double cpu_seconds = 0;
    double switches = 0;  // context switches, voluntary or not
};

Used children_used() {
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return {seconds(usage.ru_utime) + seconds(usage.ru_stime), static_cast<double>(usage.ru_nvcsw + usage.ru_nivcsw)};
}

// One chat in a fresh data folder whose answer comes in `pieces` events: what the host used, or a
// negative CPU time with the error.
Used chat_used(bool v2, int pieces, int run, std::string& error) {
    auto& f = fixture();
    f.endpoint.script({answer(pieces)});
    const fs::path data = f.root / ("data-" + std::to_string(run));
    const Used before = children_used();
    auto lines = f.chat(data, "say something long", v2, std::chrono::seconds(120), error);
    if (!lines) return {-1, 0};
    std::size_t text_seen = 0;
    for (const auto& line : *lines)
        for (auto at = line.find(token); at != std::string::npos; at = line.find(token, at + token.size())) ++text_seen;
    const Used after = children_used();
    const Used used{after.cpu_seconds - before.cpu_seconds, after.switches - before.switches};
    std::error_code ignored;
    fs::remove_all(data, ignored);
    if (text_seen < static_cast<std::size_t>(tokens)) {
        error = "the chat showed " + std::to_string(text_seen) + " of the " + std::to_string(tokens) + " tokens";
        return {-1, 0};
    }
    return used;
}

// Arguments: road (0 the agent process, 1 the plan loop), events in the answer.
void BM_ChatStreamsText(benchmark::State& state) {
    const bool v2 = state.range(0) == 1;
    const int pieces = static_cast<int>(state.range(1));
    static int run = 0;
    double cpu = 0, switches = 0;
    std::string error;
    for (auto _ : state) {
        const Used used = chat_used(v2, pieces, run++, error);
        if (used.cpu_seconds < 0) {
            state.SkipWithError(error.c_str());
            return;
        }
        cpu += used.cpu_seconds;
        switches += used.switches;
    }
    const auto runs = static_cast<double>(state.iterations());
    state.counters["host_cpu_ms"] = benchmark::Counter(cpu * 1e3 / runs);
    state.counters["host_switches"] = benchmark::Counter(switches / runs);
}

BENCHMARK(BM_ChatStreamsText)
    ->ArgsProduct({{0, 1}, {1, tokens}})
    ->ArgNames({"v2", "events"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// Keeps each run's host CPU per chat by the run's name.
class CpuCollector final : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> host_cpu_ms;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs)
            if (!r.error_occurred && r.counters.contains("host_cpu_ms"))
                host_cpu_ms[r.benchmark_name()] = r.counters.at("host_cpu_ms").value;
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    CpuCollector reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto figure = [&](const char* name, int v2) {
        const std::string base = "BM_ChatStreamsText/v2:" + std::to_string(v2) + "/events:";
        const std::string suffix = "/iterations:3/real_time";
        const double many = reporter.host_cpu_ms[base + std::to_string(tokens) + suffix];
        const double one = reporter.host_cpu_ms[base + "1" + suffix];
        bench_table::Figure row{name, "-", "-", "-", bench_table::at_most(20, "us")};
        if (many > 0 && one > 0) {
            const double each_us = (many - one) * 1e3 / tokens;
            row.measured = bench_table::fixed(each_us, 1) + " us";
            row.reference = bench_table::fixed(one, 1) + " ms (the chat with the text in one event)";
            row.ratio = bench_table::fixed(many / one, 2) + "x";
            row.compared = each_us;
        }
        return row;
    };
    bench_table::print({figure("CPU per streamed text event, agent process", 0),
                        figure("CPU per streamed text event, plan loop (--v2)", 1)});
    benchmark::Shutdown();
}
