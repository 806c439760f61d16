// The local token estimate over 10 MB of mixed text (ASCII prose and code, white space, Latin-1,
// CJK and emoji), beside counting the text's code points. Target: within 2x of the count.
//
//   corvo_token_estimate_bench [Google Benchmark options]

#include "domain/history_v2/token_estimation.hpp"

#include "figure_table.hpp"

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace {

const std::string& mixed_text() {
    static const std::string text = [] {
        const std::string pieces[] = {
            "fn main() {\n\tlet total = items.iter().map(|x| x * 2).sum::<u64>();\r\n}\n",
            "The quick brown fox jumps over the lazy dog. ",
            "caf\xc3\xa9 na\xc3\xafve r\xc3\xa9sum\xc3\xa9 \xc2\xa0",
            "\xe4\xbd\xa0\xe5\xa5\xbd\xef\xbc\x8c\xe4\xb8\x96\xe7\x95\x8c\xe3\x80\x82",
            "\xf0\x9f\x9a\x80 \xf0\x9f\x98\x80\f",
        };
        std::string out;
        constexpr std::size_t size = 10u << 20;
        out.reserve(size + 128);
        for (std::size_t i = 0; out.size() < size; ++i) out += pieces[(i * 7 + i / 3) % 5];
        return out;
    }();
    return text;
}

void BM_EstimateTextTokens(benchmark::State& state) {
    const std::string& text = mixed_text();
    for (auto _ : state) {
        auto tokens = corvo::history_v2::estimate_text_tokens(text);
        benchmark::DoNotOptimize(tokens);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Code points are the bytes that do not continue a UTF-8 sequence.
void BM_CountCodePoints(benchmark::State& state) {
    const std::string& text = mixed_text();
    for (auto _ : state) {
        std::size_t n = 0;
        for (unsigned char c : text) n += (c & 0xC0) != 0x80;
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

BENCHMARK(BM_EstimateTextTokens)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CountCodePoints)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return bench_table::run(argc, argv, [](const bench_table::TimeCollector& reporter) {
        const double estimate_ns = reporter.seconds("BM_EstimateTextTokens") * 1e9;
        const double count_ns = reporter.seconds("BM_CountCodePoints") * 1e9;
        return std::vector{
            bench_table::beside("estimate_text_tokens, 10 MB mixed text", estimate_ns / 1e6, count_ns / 1e6, "ms",
                "(code points)", bench_table::ratio_at_most(2))};
    });
}
