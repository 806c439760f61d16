// Reading a finished Grep call's result (about 1 MB of matches) back into its typed form: the
// strict result decoder beside the codec's plain record decode of the same envelope. Both copy
// the parsed value first, as the decoder takes its input by value, and the two take turns.
//
//   corvo_toolcall_result_decode_bench [Google Benchmark options]

#include "domain/records/agent_v3/tools/tool_results.hpp"
#include "framework/tool/toolcall_result.hpp"

#include "figure_table.hpp"

#include <benchmark/benchmark.h>

#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <vector>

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

double strict_ms = 0, plain_ms = 0;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// The two decodes take turns, each timed alone and each first in every other turn, so a change in
// the machine's load moves both figures alike; the table shows each one's median.
void BM_DecodesInTurn(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    const bj::value& source = envelope();
    const auto time_ms = [](auto&& decode) {
        const auto start = Clock::now();
        decode();
        return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    };
    const auto strict_decode = [&] {
        auto read = corvo::framework::tool::deserialize_toolcall_result<GrepResult>(bj::value(source));
        benchmark::DoNotOptimize(read);
    };
    const auto plain_decode = [&] {
        bj::value copy(source);
        auto read = corvo::json::from_value<Envelope>(copy);
        benchmark::DoNotOptimize(read);
    };
    std::vector<double> strict, plain;
    bool strict_first = true;
    for (auto _ : state) {
        if (strict_first) {
            strict.push_back(time_ms(strict_decode));
            plain.push_back(time_ms(plain_decode));
        } else {
            plain.push_back(time_ms(plain_decode));
            strict.push_back(time_ms(strict_decode));
        }
        strict_first = !strict_first;
    }
    strict_ms = median(std::move(strict));
    plain_ms = median(std::move(plain));
}

BENCHMARK(BM_DecodesInTurn)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
    return bench_table::run(argc, argv, [](const bench_table::TimeCollector& reporter) {
        (void)reporter;
        const double strict = strict_ms;
        const double plain = plain_ms;
        return std::vector{
            bench_table::beside("deserialize_toolcall_result, 1 MB Grep envelope", strict, plain, "ms",
                "(codec decode)", bench_table::ratio_at_most(1.2))};
    });
}
