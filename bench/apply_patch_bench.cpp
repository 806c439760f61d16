// The new text of a 1 MB file from a 50-chunk update patch (parsed once) beside splitting the file
// into lines.

#include "domain/toolcall/tools/apply_patch_format.hpp"

#include "edit_reference.hpp"
#include "figure_table.hpp"

#include "corvo/base/log.hpp"

#include <benchmark/benchmark.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::size_t file_size = 1 << 20;
constexpr std::size_t chunks = 50;

// Gives four lines; for 7 they are the header of compute_7, "int total_7 = a * 7 + b;", "return
// total_7;" and the closing brace. patch_for repeats the first three, so a change here must be
// made there too.
std::string function_text(std::size_t i) {
    const std::string n = std::to_string(i);
    return "int compute_" + n + "(int a, int b) {\n    int total_" + n + " = a * " + n +
           " + b;\n    return total_" + n + ";\n}\n";
}

// Writes whole functions until the text reaches 1,048,576 bytes and leaves their number in
// `functions`, whatever it held before. The last one may pass the limit, which the extra 256 bytes
// of reserve allow for.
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
        // Integer division keeps the last number in range: with 12,000 functions the step is 240
        // and the chunks change functions 0, 240 and so on up to 11,760. The numbers rise, so the
        // chunks stand in file order.
        const std::string n = std::to_string(k * (functions / chunks));
        // The first character of a patch line is its mark: a space for context, minus for removed,
        // plus for added. That is why the body lines have four spaces after the mark and the
        // return line has five in all.
        patch += "@@\n int compute_" + n + "(int a, int b) {\n-    int total_" + n + " = a * " + n + " + b;\n+    int total_" +
                 n + " = a - " + n + ";\n     return total_" + n + ";\n";
    }
    return patch + "*** End Patch";
}

// Set by the two benchmark bodies and read by main after the run; one that is filtered out leaves
// its figure at 0.
double compute_us = 0, split_us = 0;

using edit_reference::timed_us;

void BM_SplitLines(benchmark::State& state) {
    std::size_t functions = 0;
    split_us = edit_reference::split_lines_us(state, source(functions));
}

void BM_ComputeNewContent(benchmark::State& state) {
    std::size_t functions = 0;
    const std::string file = source(functions);
    auto hunks = corvo::toolcall::parse_patch(patch_for(functions));
    // Both checks come before the timed part, so a patch that parses into something else is
    // reported and not measured.
    if (!hunks || hunks->size() != 1) {
        state.SkipWithError("the patch did not parse");
        return;
    }
    // Refers into `hunks`, which therefore has to live until the timed passes are over.
    const auto& update = std::get<corvo::toolcall::UpdateFileHunk>(hunks->front());
    if (update.chunks.size() != chunks) {
        state.SkipWithError("the patch does not hold 50 chunks");
        return;
    }
    // Only the placing of the chunks and the building of the new text are timed; the source text
    // and the parsed chunks are reused on each pass.
    compute_us = timed_us(state, [&] {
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
    return bench_table::run(argc, argv, [](const bench_table::TimeCollector&) {
        return std::vector{bench_table::beside("compute_new_content, 50 chunks (1 MB file)", compute_us, split_us, "us",
                                               "(split into lines)", bench_table::ratio_at_most(5), 1)};
    });
}
