// The v3 file tools' text work, each beside a plain reference of the same run:
// - Read's window (offset 100,000, limit 2,000) of a 10 MB file beside splitting the file into
//   lines (within 2x);
// - Edit's replace_all of 10,000 matches in 1 MB, with its line counts, beside a std::string::find
//   loop that builds the same text (within 3x).

#include "domain/agent_v3/tools/edit_tool.hpp"
#include "domain/context_enricher/file_excerpt.hpp"

#include "figure_table.hpp"

#include <benchmark/benchmark.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace corvo;

std::string ten_megabytes() {
    std::string out;
    out.reserve(10u << 20);
    for (std::size_t i = 0; out.size() < (10u << 20); ++i)
        out += "    let value_" + std::to_string(i) + " = compute(" + std::to_string(i * 7) + ", \"text\");\n";
    return out;
}

// 1 MB holding 10,000 occurrences of "needle".
std::string one_megabyte_with_needles() {
    std::string out;
    out.reserve(1u << 20);
    // 1,048,576 / 10,000 gives 104 bytes for a row, newline included. The total of 1,040,000 bytes
    // stays within the reserved size.
    const std::size_t line = (1u << 20) / 10000;
    for (int i = 0; i < 10000; ++i) {
        std::string row = "x = needle(" + std::to_string(i) + ");";
        // Pads the row to 103 characters. The longest one, "x = needle(9999);", has 17, so nothing
        // is cut off.
        row.resize(line - 1, ' ');
        out += row;
        out += '\n';
    }
    return out;
}

void BM_ReadWindow(benchmark::State& state) {
    const std::string text = ten_megabytes();
    context_enricher::ReadSettings settings;
    for (auto _ : state) {
        auto excerpt = context_enricher::build_content_excerpt(text, 100000, 2000, settings);
        benchmark::DoNotOptimize(excerpt);
    }
}
BENCHMARK(BM_ReadWindow)->Unit(benchmark::kMillisecond);

// The lines are views into `text`, so the reference pays for the search and the growing vector but
// copies no characters.
void BM_SplitIntoLines(benchmark::State& state) {
    const std::string text = ten_megabytes();
    for (auto _ : state) {
        std::vector<std::string_view> lines;
        std::size_t start = 0;
        while (start < text.size()) {
            std::size_t end = text.find('\n', start);
            // Without this a last line lacking its newline would set `start` to `npos + 1`, which
            // is 0, and the split would begin again without end.
            if (end == std::string::npos) end = text.size();
            lines.push_back(std::string_view(text).substr(start, end - start));
            start = end + 1;
        }
        benchmark::DoNotOptimize(lines);
    }
}
BENCHMARK(BM_SplitIntoLines)->Unit(benchmark::kMillisecond);

void BM_EditReplaceAll(benchmark::State& state) {
    const std::string text = one_megabyte_with_needles();
    for (auto _ : state) {
        auto change = agent_v3::tools::replace_all_occurrences("/f", text, "needle", "pin");
        // Counts on the text before the change. Both calls are timed together, while the reference
        // builds the new text alone.
        auto counts = agent_v3::tools::edit_line_counts(text, "needle", "pin", true);
        benchmark::DoNotOptimize(change);
        benchmark::DoNotOptimize(counts);
    }
}
BENCHMARK(BM_EditReplaceAll)->Unit(benchmark::kMicrosecond);

void BM_FindLoop(benchmark::State& state) {
    const std::string text = one_megabyte_with_needles();
    for (auto _ : state) {
        std::string out;
        std::size_t pos = 0;
        // `pos` is the first byte not yet copied. The first match is at 4: bytes 0 to 3 are
        // copied, "pin" is added and `pos` becomes 10, just past the 6 letters of "needle". The
        // next match is at 108.
        for (std::size_t at = text.find("needle"); at != std::string::npos; at = text.find("needle", pos)) {
            out.append(text, pos, at - pos);
            out += "pin";
            pos = at + 6;
        }
        // Adds what follows the last match; the finished text is 3 bytes shorter for each match,
        // 1,010,000 in all.
        out.append(text, pos);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_FindLoop)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    return bench_table::run(argc, argv, [](const bench_table::TimeCollector& t) {
        // In each figure the measured benchmark is named first and its reference second.
        return std::vector{
            bench_table::beside("Read window of a 10 MB file", t.ms("BM_ReadWindow"), t.ms("BM_SplitIntoLines"), "ms",
                                "(split into lines)", bench_table::ratio_at_most(2)),
            bench_table::beside("Edit replace_all, 10,000 matches in 1 MB", t.us("BM_EditReplaceAll"),
                                t.us("BM_FindLoop"), "us", "(find loop)", bench_table::ratio_at_most(3), 1)};
    });
}
