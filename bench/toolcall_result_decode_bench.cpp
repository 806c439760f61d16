// Reading a finished Grep call's result (about 1 MB of matches) back into its typed form: the
// strict result decoder beside the codec's plain record decode of the same envelope. Both copy
// the parsed value first, as the decoder takes its input by value.
//
//   corvo_toolcall_result_decode_bench [Google Benchmark options]

#include "domain/records/agent_v3/tools/tool_results.hpp"
#include "framework/tool/toolcall_result.hpp"

#include "figure_table.hpp"

#include <benchmark/benchmark.h>

#include <boost/json.hpp>

namespace {

namespace bj = boost::json;
using corvo::agent_v3::tools::GrepResult;
using corvo::agent_v3::tools::SearchResultMatches;
using Envelope = corvo::framework::tool::ToolcallResult<GrepResult>;

const bj::value& envelope() {
    static const bj::value value = [] {
        Envelope e;
        for (int file = 0; file < 400; ++file) {
            SearchResultMatches m;
            m.file_path = "/workspace/src/module_" + std::to_string(file) + "/source_file.cpp";
            for (int line = 0; line < 25; ++line)
                m.lines.push_back({static_cast<std::uint64_t>(line * 7),
                                   "auto value = compute(input, " + std::to_string(line) +
                                       ");  // a matching line of typical length"});
            e.data.results.push_back(std::move(m));
        }
        e.data.content = std::string(20000, 'c');
        e.data.match_lines = 10000;
        e.data.match_files = 400;
        e.data.match_occurrences = 10000;
        return corvo::json::encode(e);
    }();
    return value;
}

void BM_DeserializeToolcallResult(benchmark::State& state) {
    const bj::value& source = envelope();
    for (auto _ : state) {
        auto read = corvo::framework::tool::deserialize_toolcall_result<GrepResult>(bj::value(source));
        benchmark::DoNotOptimize(read);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bj::serialize(source).size()));
}

void BM_CodecPlainDecode(benchmark::State& state) {
    const bj::value& source = envelope();
    for (auto _ : state) {
        bj::value copy(source);
        auto read = corvo::json::from_value<Envelope>(copy);
        benchmark::DoNotOptimize(read);
    }
}

BENCHMARK(BM_CodecPlainDecode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeserializeToolcallResult)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return bench_table::run(argc, argv, [](const bench_table::TimeCollector& reporter) {
        const double strict = reporter.adjusted("BM_DeserializeToolcallResult");
        const double plain = reporter.adjusted("BM_CodecPlainDecode");
        return std::vector{
            bench_table::beside("deserialize_toolcall_result, 1 MB Grep envelope", strict, plain, "ms",
                "(codec decode)", bench_table::ratio_at_most(1.2))};
    });
}
