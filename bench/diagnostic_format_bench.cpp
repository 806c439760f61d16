// A mentioned file's linter block: 10,000 diagnostics over a 1 MB document, beside splitting that
// document into its lines.
//
//   corvo_diagnostic_format_bench [Google Benchmark options]

#include "domain/diagnostic/diagnostic_format.hpp"

#include "figure_table.hpp"

#include "corvo/base/log.hpp"

#include <benchmark/benchmark.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

namespace diagnostic = corvo::diagnostic;

// The diagnostics take their line numbers modulo this count, so they stay inside the document when
// it is changed.
constexpr std::uint64_t document_lines = 16384;  // of 64 bytes: 1 MiB

const std::string& document() {
    static const std::string text = [] {
        std::string out;
        out.reserve(document_lines * 64);
        for (std::uint64_t i = 0; i < document_lines; ++i) {
            std::string line = "    const value" + std::to_string(i) + " = compute(" + std::to_string(i * 7) + ");";
            // The longest line, for i = 16383, has 39 characters, so this only pads and never
            // cuts. With the line feed each line takes exactly 64 bytes, which matches the
            // reserved size.
            line.resize(63, ' ');
            out += line;
            out += '\n';
        }
        return out;
    }();
    return text;
}

// Warnings and errors spread over the document, every fourth one an error.
const std::vector<diagnostic::GetDiagnosticsRightResult>& diagnostics() {
    static const std::vector<diagnostic::GetDiagnosticsRightResult> list = [] {
        std::vector<diagnostic::GetDiagnosticsRightResult> out;
        for (std::uint64_t i = 0; i < 10000; ++i) {
            const std::uint64_t line = 1 + (i * 13) % document_lines;
            out.push_back({"file:///w/big.ts", {line, 5, line, 20},
                           "Type 'string' is not assignable to type 'number' (" + std::to_string(i) + ")",
                           i % 4 == 0 ? 8 : 4, "ts"});
        }
        return out;
    }();
    return list;
}

void BM_MentionLinterBlock(benchmark::State& state) {
    std::size_t size = 0;
    for (auto _ : state) {
        auto text = diagnostic::format_mention_linter_errors(diagnostics(), document());
        size = text.size();
        benchmark::DoNotOptimize(text);
    }
    // Only the last size is kept and it is checked after the loop, outside the timing. An empty
    // block would make the figure meaningless, so it is reported as an error.
    if (size == 0) state.SkipWithError("no block was written");
}
BENCHMARK(BM_MentionLinterBlock)->Unit(benchmark::kMicrosecond);

// Reference: the document split into its lines, as views.
void BM_SplitIntoLines(benchmark::State& state) {
    const std::string_view text = document();
    for (auto _ : state) {
        std::vector<std::string_view> lines;
        // The document ends with a line feed, so start reaches the text's size after the last line
        // and the loop ends without adding an empty one.
        for (std::size_t start = 0; start < text.size();) {
            auto nl = text.find('\n', start);
            auto end = nl == std::string_view::npos ? text.size() : nl;
            lines.push_back(text.substr(start, end - start));
            // Text without a final line feed has had its last line added by now. Going on would
            // add 1 to npos, which wraps to 0, and the split would start over without end.
            if (nl == std::string_view::npos) break;
            start = nl + 1;
        }
        benchmark::DoNotOptimize(lines.data());
    }
}
BENCHMARK(BM_SplitIntoLines)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    // The block logs each error it shows: measured here is the formatting.
    corvo::base::logger().set_level(spdlog::level::warn);
    benchmark::Initialize(&argc, argv);
    bench_table::TimeCollector reporter;
    // Passing the collector makes it receive the results in place of the default console reporter.
    // Its map is filled during this call, so the two figures are read only afterwards.
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    auto block = reporter.per_iteration["BM_MentionLinterBlock"];
    auto split = reporter.per_iteration["BM_SplitIntoLines"];
    bench_table::print({bench_table::beside("mention linter block, 10,000 diagnostics over 1 MB", block, split, "us",
                                            "(the document split into lines)", bench_table::ratio_at_most(2), 1)});
    return 0;
}
