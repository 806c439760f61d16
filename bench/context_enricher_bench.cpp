// The Read-tool excerpt of a 1 MB file with truncation on (the default 128 KB limit), beside a
// plain split of the same text into lines and their join: the excerpt should stay within twice the
// plain split. And the 97 render variables from a full map to their JSON text, which should take
// less than 20 microseconds.

#include "domain/context_enricher/file_excerpt.hpp"
#include "domain/context_enricher/render_variables.hpp"

#include "figure_table.hpp"

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace corvo::context_enricher;

std::string one_megabyte() {
    std::string out;
    for (std::size_t i = 0; out.size() < (1u << 20); ++i)
        out += "    let value_" + std::to_string(i) + " = compute(" + std::to_string(i * 7) + ", \"text\");\n";
    return out;
}

void BM_ReadContentExcerptTruncated(benchmark::State& state) {
    const std::string text = one_megabyte();
    ReadSettings settings;
    settings.enable_truncation = true;
    for (auto _ : state) {
        auto excerpt = build_content_excerpt(text, std::nullopt, std::nullopt, settings);
        benchmark::DoNotOptimize(excerpt);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadContentExcerptTruncated)->Unit(benchmark::kMicrosecond);

void BM_PlainSplitAndJoin(benchmark::State& state) {
    const std::string text = one_megabyte();
    for (auto _ : state) {
        std::vector<std::string_view> lines;
        std::size_t start = 0;
        while (start < text.size()) {
            std::size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            lines.push_back(std::string_view(text).substr(start, end - start));
            start = end + 1;
        }
        std::string joined;
        joined.reserve(text.size());
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (i) joined += '\n';
            joined.append(lines[i]);
        }
        benchmark::DoNotOptimize(joined);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_PlainSplitAndJoin)->Unit(benchmark::kMicrosecond);

std::map<std::string, std::string> full_map() {
    std::map<std::string, std::string> map;
    // Every key of the record, with a text, a flag or a number as its kind asks.
#define CORVO_BENCH_KEY(kind, name) map[#name] = std::string_view(#kind) == "FLAG" ? "true" \
                                               : std::string_view(#kind) == "NUMBER" ? "12345" \
                                               : "value of " #name " with \"quotes\" and\nlines";
    CORVO_RENDER_VARIABLES(CORVO_BENCH_KEY)
#undef CORVO_BENCH_KEY
    map["is_custom_agent"] = "true";
    return map;
}

void BM_RenderVariablesToJson(benchmark::State& state) {
    const auto map = full_map();
    for (auto _ : state) {
        auto json = render_variables_to_json(render_variables_from_map(map));
        benchmark::DoNotOptimize(json);
    }
}
BENCHMARK(BM_RenderVariablesToJson)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    return bench_table::run(argc, argv, [](const bench_table::TimeCollector& t) {
        return std::vector{
            bench_table::beside("Read excerpt of a 1 MB file, truncated", t.us("BM_ReadContentExcerptTruncated"),
                                t.us("BM_PlainSplitAndJoin"), "us", "(split and join)", bench_table::ratio_at_most(2), 1),
            bench_table::beside("97 render variables to JSON", t.us("BM_RenderVariablesToJson"), 0, "us", "",
                                bench_table::below(20, "us"), 1)};
    });
}
