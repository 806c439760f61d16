// Source parsing of a 1 MB Python file: the function list (parse, query, records with character
// offsets) beside the bare tree-sitter parse of the same text.
//
//   corvo_parser_bench [Google Benchmark options]

#include "infrastructure/parser/tree_sitter.hpp"

#include "figure_table.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace {

using namespace corvo::parser;

// Generated once and shared by both large benchmarks. Whole classes are added until the text
// reaches 1 MiB, and the running number keeps class and method names distinct.
const std::string& source() {
    static const std::string code = [] {
        std::string s;
        for (int i = 0; s.size() < (1u << 20); ++i) {
            s += "class Item" + std::to_string(i) + ":\n";
            // The two escaped bytes are a single UTF-8 character, so after each docstring the byte
            // offsets run one further ahead of the character offsets. With pure ASCII the two
            // would be equal, and converting between them would go untested.
            s += "    \"\"\"Keeps the \xC3\xA9tat of one item.\"\"\"\n";
            s += "    def value_" + std::to_string(i) + "(self, x, y=2):\n";
            s += "        total = x * y + " + std::to_string(i) + "\n";
            s += "        return [t for t in range(total) if t % 3 == 0]\n\n";
        }
        return s;
    }();
    return code;
}

// Times the complete call, from the text to the finished function list; the source is fetched
// before the loop and so is not counted.
void BM_ParseSourceQuery(benchmark::State& state) {
    const std::string& code = source();
    for (auto _ : state) {
        auto found = parse_source_query("python", code);
        benchmark::DoNotOptimize(found);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * code.size()));
}
BENCHMARK(BM_ParseSourceQuery)->Unit(benchmark::kMillisecond);

// Reference: the runtime's parse alone.
void BM_BareParse(benchmark::State& state) {
    const std::string& code = source();
    for (auto _ : state) {
        // Parser and tree are created and freed within each iteration, so the figure includes
        // their setup and release as well as the parse. Both come from tree-sitter's C interface
        // and must be deleted by hand.
        TSParser* parser = ts_parser_new();
        ts_parser_set_language(parser, grammar_for_canonical("python"));
        // The null argument means there is no earlier tree to reuse, which makes every round a
        // full parse, not an incremental one.
        TSTree* tree = ts_parser_parse_string(parser, nullptr, code.data(), static_cast<std::uint32_t>(code.size()));
        benchmark::DoNotOptimize(tree);
        ts_tree_delete(tree);
        ts_parser_delete(parser);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * code.size()));
}
BENCHMARK(BM_BareParse)->Unit(benchmark::kMillisecond);

// Seven lines with two functions, one at the top level and one inside a class, so both placements
// occur even in the small case.
const std::string small_source = "def f0():\n    return 0\n\n\nclass Item:\n    def value(self, x):\n        return x\n";

// A file of a few lines, as most source files of a folder are: what a call costs beyond the parse.
void BM_ParseSourceQuerySmall(benchmark::State& state) {
    for (auto _ : state) {
        auto found = parse_source_query("python", small_source);
        benchmark::DoNotOptimize(found);
    }
}
BENCHMARK(BM_ParseSourceQuerySmall)->Unit(benchmark::kMicrosecond);

// Takes the same steps as BM_BareParse on the short text, so the difference from
// BM_ParseSourceQuerySmall shows what the function list adds to a small file.
void BM_BareParseSmall(benchmark::State& state) {
    for (auto _ : state) {
        TSParser* parser = ts_parser_new();
        ts_parser_set_language(parser, grammar_for_canonical("python"));
        TSTree* tree = ts_parser_parse_string(parser, nullptr, small_source.data(),
                                              static_cast<std::uint32_t>(small_source.size()));
        benchmark::DoNotOptimize(tree);
        ts_tree_delete(tree);
        ts_parser_delete(parser);
    }
}
BENCHMARK(BM_BareParseSmall)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    // The large pair is read in milliseconds and the small pair in microseconds. The accessor, ms
    // or us, has to agree with the unit text passed beside it.
    return bench_table::run(argc, argv, [](const bench_table::TimeCollector& t) {
        return std::vector{bench_table::beside("function list of a 1 MB Python file", t.ms("BM_ParseSourceQuery"),
                                               t.ms("BM_BareParse"), "ms", "(bare tree-sitter parse)",
                                               bench_table::no_target()),
                           bench_table::beside("function list of a 7-line Python file", t.us("BM_ParseSourceQuerySmall"),
                                               t.us("BM_BareParseSmall"), "us", "(bare tree-sitter parse)",
                                               bench_table::no_target())};
    });
}
