// Repair of broken model output (single quotes, unquoted keys and words, trailing commas, comments,
// unclosed brackets) at 1 MB and 2 MB: the time per byte should stay flat, so 2 MB takes about
// twice as long as 1 MB. Beside it, a plain Boost.JSON parse of valid JSON of the same size.

#include "infrastructure/json_repair/json_repair.hpp"

#include "figure_table.hpp"

#include <benchmark/benchmark.h>

#include <boost/json/parse.hpp>

#include <cstdint>
#include <string>

namespace {

// Adds whole records until the size is reached, so the text may run over by part of a record.
// Record 105 has value 735 and ratio 0.5.
std::string broken_output(std::size_t size) {
    std::string out = "Sure! Here is the result:\n```json\n{'items': [";
    for (std::size_t i = 0; out.size() < size; ++i) {
        // The line break after the // comment keeps the record's closing brace out of that
        // comment.
        out += "{name: 'item " + std::to_string(i) + "', \"value\": " + std::to_string(i * 7) +
               ", ratio: 0." + std::to_string(i % 100) + ", ok: True, note: \"said \\\"hi\\\"\\n\", " +
               "tags: ['a', \"b\",], // why\n},\n";
    }
    return out;  // never closed
}

std::string valid_json(std::size_t size) {
    std::string out = "{\"items\":[";
    for (std::size_t i = 0; out.size() < size; ++i) {
        // The comma goes before every record but the first, so none trails; boost::json::parse
        // throws on invalid text.
        if (i) out += ',';
        out += "{\"name\":\"item " + std::to_string(i) + "\",\"value\":" + std::to_string(i * 7) + ",\"ratio\":0." +
               std::to_string(i % 100) + ",\"ok\":true,\"note\":\"said \\\"hi\\\"\\n\",\"tags\":[\"a\",\"b\",\"c\"]}";
    }
    return out + "]}";
}

void BM_RepairBrokenOutput(benchmark::State& state) {
    const std::string text = broken_output(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto r = corvo::json_repair::repair_json(text);
        if (!r) state.SkipWithError(r.error().text().c_str());
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    // The fit uses the real length of the text, which can be slightly above the requested size.
    state.SetComplexityN(static_cast<std::int64_t>(text.size()));
}
// The arguments are 1048576 and 2097152 and become part of the benchmark names that main looks up,
// so a change here needs the same change there.
BENCHMARK(BM_RepairBrokenOutput)->Arg(1 << 20)->Arg(2 << 20)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

void BM_ParseValidJson(benchmark::State& state) {
    const std::string text = valid_json(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto v = boost::json::parse(text);
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseValidJson)->Arg(1 << 20)->Arg(2 << 20)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return bench_table::run(argc, argv, [](const bench_table::TimeCollector& t) {
        const double one = t.ms("BM_RepairBrokenOutput/1048576"), two = t.ms("BM_RepairBrokenOutput/2097152");
        // The second row divides the 2 MB time by twice the 1 MB time. With 10 ms and 21 ms that
        // is 21 / 20 = 1.05; quadratic growth would give 40 / 20 = 2, above the limit of 1.5.
        return std::vector{
            bench_table::beside("repair_json, 2 MB of broken output", two, t.ms("BM_ParseValidJson/2097152"), "ms",
                                "(parse of valid JSON)", bench_table::no_target()),
            bench_table::beside("repair_json, 2 MB against twice 1 MB (linear)", two, 2 * one, "ms", "",
                                bench_table::ratio_at_most(1.5))};
    });
}
