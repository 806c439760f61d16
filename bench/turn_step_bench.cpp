// The library's own time per step of an agent turn, on both roads (the v3 agent process and the v2
// plan loop): `corvo-host chat` with the library runs a turn of 50 reads of 1 KB files against the
// scripted back end, which answers each model call at once with the next read; the time of step k
// is the time from the arrival of model call k to that of call k+1, so no model time is in it.
// Figures per road, each the median of nine turns: step 1 (target: at most 5 ms), step 50 beside
// step 1 (at most 1.5x), and the 50 steps of the turn beside 50 times the step of a one-call turn
// (at most 1.5x). One turn's step is a single sample of a few milliseconds of wall time and moves by
// a quarter from turn to turn, so a median of three still moved between runs. A one-call turn before
// them is not counted: the run's first start of corvo-host may find the library's pages and the
// fixture's files cold. The counters show the spread of step 1 over the turns.
//
// Beside them, per road, a turn of 30 writes of a different 500 KB text each to one file: the median
// of its last five steps beside that of steps 3 to 7 (the first two create the file and warm up),
// each the median of three turns. What a step stores of a long call is written once, so the steps
// stay flat however long the turn's calls are.
//
//   corvo_turn_step_bench [Google Benchmark options]

#include "figure_table.hpp"
#include "host_chat.hpp"

#include <benchmark/benchmark.h>
#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using corvo::http_test::MockBackend;
using corvo::http_test::Step;

constexpr int long_turn = 50;
constexpr int turns_per_figure = 9;

// One streamed answer at once: a word, at most one tool call, the finish reason with usage, [DONE].
Step completion(const std::string& text, const std::string& id, const std::string& name, const json::object& arguments) {
    std::vector<std::string> events;
    events.push_back(host_chat::chunk({{"index", 0}, {"delta", {{"content", text}}}}));
    if (!name.empty()) {
        json::array deltas{json::object{{"index", 0},
                                        {"id", id},
                                        {"type", "function"},
                                        {"function", {{"name", name}, {"arguments", json::serialize(arguments)}}}}};
        events.push_back(host_chat::chunk({{"index", 0}, {"delta", {{"tool_calls", deltas}}}}));
    }
    events.push_back(host_chat::chunk(
        {{"index", 0}, {"delta", json::object{}}, {"finish_reason", name.empty() ? "stop" : "tool_calls"}},
        R"(,"usage":{"prompt_tokens":10,"completion_tokens":5,"total_tokens":15})"));
    events.push_back(host_chat::event("[DONE]"));
    return corvo::http_test::sse(std::move(events));
}

struct Fixture {
    fs::path root;

    Fixture() {
        char pattern[] = "/tmp/corvo-step-bench-XXXXXX";
        root = ::mkdtemp(pattern);
        fs::create_directories(root / "ws");
        const std::string line(63, 'x');
        for (int i = 0; i < long_turn; ++i) {
            std::ofstream file(root / "ws" / file_name(i));
            for (int l = 0; l < 16; ++l) file << line << '\n';
        }
    }
    ~Fixture() {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }

    static std::string file_name(int i) { return "f" + std::to_string(i) + ".txt"; }

    // `calls` reads, one a model call, then the end of the turn as each road has it.
    // `writes` calls that each write a different text of about 500 KB to one file, then the end.
    std::vector<Step> write_script(bool v2, int writes) const {
        const std::string path = fs::canonical(root / "ws").string() + "/big.txt";
        std::vector<Step> steps;
        for (int i = 0; i < writes; ++i) {
            std::string content;
            content.reserve(520 * 1024);
            for (int line = 0; content.size() < 500 * 1024; ++line)
                content += "line " + std::to_string(line) + " of version " + std::to_string(i) + ": " + std::string(56, 'a' + i % 26) + '\n';
            steps.push_back(completion("writing", "call_write_" + std::to_string(i), v2 ? "write_to_file" : "Write",
                                       json::object{{"file_path", path}, {"content", content}}));
        }
        if (!v2) steps.push_back(completion("", "call_finish", "finish", json::object{{"summary", "wrote it"}}));
        steps.push_back(completion("Done.", "", "", {}));
        return steps;
    }

    std::vector<Step> script(bool v2, int calls) const {
        const std::string ws = fs::canonical(root / "ws").string();
        std::vector<Step> steps;
        for (int i = 0; i < calls; ++i) {
            const std::string path = ws + "/" + file_name(i);
            const std::string id = "call_read_" + std::to_string(i);
            if (v2)
                steps.push_back(completion("reading", id, "view_files",
                                           json::object{{"files", json::array{json::object{{"file_path", path},
                                                                                           {"read_entire_file", true}}}}}));
            else
                steps.push_back(completion("reading", id, "Read", json::object{{"file_path", path}}));
        }
        if (!v2) steps.push_back(completion("", "call_finish", "finish", json::object{{"summary", "read them"}}));
        steps.push_back(completion("Done.", "", "", {}));
        return steps;
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

// The milliseconds between consecutive model calls of one turn of `calls` reads; empty, with the
// error text, when the turn failed.
std::vector<double> turn_steps(bool v2, int calls, std::string& error, bool writes = false) {
    auto& f = fixture();
    const fs::path data = f.root / "data";
    std::error_code ignored;
    fs::remove_all(data, ignored);
    fs::remove(f.root / "ws" / "big.txt", ignored);
    // A back end of its own per turn: its script starts at the turn's first call.
    MockBackend endpoint;
    endpoint.script(writes ? f.write_script(v2, calls) : f.script(v2, calls));
    host_chat::write_model_file(f.root / "model.json", endpoint);
    if (!host_chat::run({.workspace = f.root / "ws", .data = data, .model_file = f.root / "model.json",
                         .message = writes ? "write the file" : "read the files", .v2 = v2, .yes = writes},
                        error))
        return {};
    std::vector<std::chrono::steady_clock::time_point> calls_at;
    for (const auto& request : endpoint.requests())
        if (request.target.find("/chat/completions") != std::string::npos) calls_at.push_back(request.at);
    if (calls_at.size() < static_cast<std::size_t>(calls) + 1) {
        error = "the turn made " + std::to_string(calls_at.size()) + " model calls, not " + std::to_string(calls + 1);
        return {};
    }
    std::vector<double> steps;
    for (int k = 0; k < calls; ++k)
        steps.push_back(std::chrono::duration<double, std::milli>(calls_at[k + 1] - calls_at[k]).count());
    return steps;
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

struct RoadFigures {
    double step_1 = 0, step_50 = 0, long_total = 0, short_step = 0;
};
std::map<bool, RoadFigures> figures;

void BM_TurnSteps(benchmark::State& state) {
    const bool v2 = state.range(0) != 0;
    std::vector<double> first, last, totals, short_steps;
    std::string error;
    for (auto _ : state) {
        if (turn_steps(v2, 1, error).empty()) {
            state.SkipWithError(error.c_str());
            return;
        }
        for (int turn = 0; turn < turns_per_figure; ++turn) {
            auto steps = turn_steps(v2, long_turn, error);
            if (steps.empty()) break;
            first.push_back(steps.front());
            last.push_back(steps.back());
            double total = 0;
            for (double s : steps) total += s;
            totals.push_back(total);
            auto one = turn_steps(v2, 1, error);
            if (one.empty()) break;
            short_steps.push_back(one.front());
        }
        if (!error.empty()) {
            state.SkipWithError(error.c_str());
            return;
        }
    }
    figures[v2] = RoadFigures{median(first), median(last), median(totals), median(short_steps)};
    state.counters["step_1_ms"] = figures[v2].step_1;
    state.counters["step_50_ms"] = figures[v2].step_50;
    state.counters["step_1_min_ms"] = *std::min_element(first.begin(), first.end());
    state.counters["step_1_max_ms"] = *std::max_element(first.begin(), first.end());
}
BENCHMARK(BM_TurnSteps)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

constexpr int long_writes = 30;
constexpr int write_turns = 3;
std::map<bool, std::pair<double, double>> write_figures;  // steps 3 to 7, steps 26 to 30

void BM_LongWriteSteps(benchmark::State& state) {
    const bool v2 = state.range(0) != 0;
    std::vector<double> early, late;
    std::string error;
    for (auto _ : state) {
        for (int turn = 0; turn < write_turns; ++turn) {
            auto steps = turn_steps(v2, long_writes, error, true);
            if (steps.empty()) {
                state.SkipWithError(error.c_str());
                return;
            }
            early.push_back(median(std::vector<double>(steps.begin() + 2, steps.begin() + 7)));
            late.push_back(median(std::vector<double>(steps.end() - 5, steps.end())));
        }
    }
    write_figures[v2] = {median(early), median(late)};
    state.counters["steps_3_7_ms"] = write_figures[v2].first;
    state.counters["steps_26_30_ms"] = write_figures[v2].second;
}
BENCHMARK(BM_LongWriteSteps)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::vector<bench_table::Figure> rows;
    for (const auto& [v2, f] : figures) {
        const std::string road = v2 ? "v2 plan loop" : "v3 agent process";
        rows.push_back(bench_table::beside(road + ": step 1 of a 50-call turn", f.step_1, 0, "ms", "",
                                           bench_table::at_most(5, "ms"), 1));
        rows.push_back(bench_table::beside(road + ": step 50 of a 50-call turn", f.step_50, f.step_1, "ms", "(step 1)",
                                           bench_table::ratio_at_most(1.5), 1));
        rows.push_back(bench_table::beside(road + ": the 50 steps of a 50-call turn", f.long_total, 50 * f.short_step,
                                           "ms", "(50 x a one-call turn's step)", bench_table::ratio_at_most(1.5), 1));
    }
    for (const auto& [v2, f] : write_figures) {
        const std::string road = v2 ? "v2 plan loop" : "v3 agent process";
        rows.push_back(bench_table::beside(road + ": steps 26-30 of a turn of 30 writes of 500 KB", f.second, f.first,
                                           "ms", "(steps 3-7)", bench_table::ratio_at_most(1.5), 1));
    }
    bench_table::print(rows);
    std::fflush(stdout);
    return 0;
}
