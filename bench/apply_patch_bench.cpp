// The new text of a 1 MB file from a 50-chunk update patch (parsed once) beside splitting the file
// into lines.

#include "domain/toolcall/tools/apply_patch_format.hpp"

#include "figure_table.hpp"

#include "corvo/base/log.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t file_size = 1 << 20;
constexpr std::size_t chunks = 50;

std::string function_text(std::size_t i) {
    const std::string n = std::to_string(i);
    return "int compute_" + n + "(int a, int b) {\n    int total_" + n + " = a * " + n +
           " + b;\n    return total_" + n + ";\n}\n";
}

std::string source(std::size_t& functions) {
    std::string out;
    out.reserve(file_size + 256);
    for (functions = 0; out.size() < file_size; ++functions) out += function_text(functions);
    return out;
}

// One chunk per evenly spaced function: its header as context, its body line replaced.
std::string patch_for(std::size_t functions) {
    std::string patch = "*** Begin Patch\n*** Update File: big.c\n";
    for (std::size_t k = 0; k < chunks; ++k) {
        const std::string n = std::to_string(k * (functions / chunks));
        patch += "@@\n int compute_" + n + "(int a, int b) {\n-    int total_" + n + " = a * " + n + " + b;\n+    int total_" +
                 n + " = a - " + n + ";\n     return total_" + n + ";\n";
    }
    return patch + "*** End Patch";
}

double compute_us = 0, split_us = 0;

template <class F>
double timed(benchmark::State& state, F&& f) {
    double total = 0;
    std::int64_t n = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        f();
        total += std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
        ++n;
    }
    return n ? total / double(n) : 0;
}

void BM_SplitLines(benchmark::State& state) {
    std::size_t functions = 0;
    const std::string file = source(functions);
    split_us = timed(state, [&] {
        std::vector<std::string> lines;
        std::string_view rest(file);
        for (auto nl = rest.find('\n'); nl != std::string_view::npos; nl = rest.find('\n')) {
            lines.emplace_back(rest.substr(0, nl));
            rest.remove_prefix(nl + 1);
        }
        lines.emplace_back(rest);
        benchmark::DoNotOptimize(lines);
    });
}

void BM_ComputeNewContent(benchmark::State& state) {
    std::size_t functions = 0;
    const std::string file = source(functions);
    auto hunks = corvo::toolcall::parse_patch(patch_for(functions));
    if (!hunks || hunks->size() != 1) {
        state.SkipWithError("the patch did not parse");
        return;
    }
    const auto& update = std::get<corvo::toolcall::UpdateFileHunk>(hunks->front());
    if (update.chunks.size() != chunks) {
        state.SkipWithError("the patch does not hold 50 chunks");
        return;
    }
    compute_us = timed(state, [&] {
        auto r = corvo::toolcall::compute_new_content("big.c", file, update.chunks);
        if (!r) state.SkipWithError("the chunks were not placed");
        benchmark::DoNotOptimize(r);
    });
}

BENCHMARK(BM_SplitLines)->Unit(benchmark::kMicrosecond)->MinTime(0.5);
BENCHMARK(BM_ComputeNewContent)->Unit(benchmark::kMicrosecond)->MinTime(0.5);

}  // namespace

int main(int argc, char** argv) {
    corvo::base::logger().set_level(spdlog::level::off);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    bench_table::print({bench_table::beside("compute_new_content, 50 chunks (1 MB file)", compute_us, split_us, "us",
                                            "(split into lines)", bench_table::ratio_at_most(5), 1)});
    std::fflush(stdout);
    return 0;
}
