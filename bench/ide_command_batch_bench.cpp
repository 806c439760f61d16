// Reading 500 workspace files through corvo-host with the probe plug-in: one batchReadFiles
// command for all of them, beside 500 readFile commands one after another, in one probe request
// each. The two take turns in every round; the program prints their medians.

#include "ide_command_host.hpp"

#include "figure_table.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace {

using namespace ide_command_e2e;
using Clock = std::chrono::steady_clock;

// Both the fixture loop and the completeness check in `read` use this count, but the row title in
// `main` spells out 500 in text, so the two change together.
constexpr int file_count = 500;
double batch_ms = 0;
double single_ms = 0;

// Sorts its own copy and takes the upper of the two middle values when the count is even: 20
// samples give v[10], the 11th smallest. No samples give 0.
double median_of(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void BM_BatchBesideSingleReads(benchmark::State& state) {
    IdeCommandDir dir;
    json::array paths;
    const std::string body(1024, 'x');
    for (int i = 0; i < file_count; ++i) {
        const auto p = dir.path / "ws" / ("file_" + std::to_string(i) + ".txt");
        // The index in front makes each file's content different; sizes run from 1025 bytes (file
        // 0) to 1027 (file 499).
        dir.write(p, std::to_string(i) + body);
        paths.push_back(json::value(p.string()));
    }
    IdeCommandHost host(dir, {});
    // True only if the reply is an object whose "entries" is an array of exactly 500 elements.
    // What the entries hold is not checked.
    auto read = [&](const char* method) {
        auto got = host.call(method, {{"paths", paths}});
        const auto* entries = got.data.is_object() ? got.data.as_object().if_contains("entries") : nullptr;
        return entries && entries->is_array() && entries->as_array().size() == static_cast<std::size_t>(file_count);
    };
    const char* methods[] = {"batch_invoke_view_file_command", "read_files_one_by_one"};
    // One untimed call of each road comes first, so first-call costs stay out of the samples and a
    // missing method ends the run early.
    for (const char* m : methods)
        if (!read(m)) {
            state.SkipWithError("the host did not answer every file");
            return;
        }
    std::vector<double> times[2];
    int turn = 0;
    for (auto _ : state) {
        for (int k = 0; k < 2; ++k) {
            // Swaps which road goes first: turn 0 runs 0 then 1, turn 1 runs 1 then 0.
            const int road = (turn + k) % 2;
            const auto t0 = Clock::now();
            const bool ok = read(methods[road]);
            times[road].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            if (!ok) {
                state.SkipWithError("the host did not answer every file");
                return;
            }
        }
        ++turn;
    }
    // Reached only when every round succeeded; after a skip both globals keep their 0.
    batch_ms = median_of(times[0]);
    single_ms = median_of(times[1]);
}
BENCHMARK(BM_BatchBesideSingleReads)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    bench_table::print({bench_table::beside("batch read of 500 files through corvo-host, median", batch_ms, single_ms, "ms",
                                            "(500 single reads)", bench_table::ratio_below(0.2))});
    return 0;
}
