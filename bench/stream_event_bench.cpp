// decode_llm_stream_event over 100k "output" events beside a plain Boost.JSON parse of the same
// data texts, the least any decoder must do.

#include "domain/adapter/model_event_stream.hpp"

#include "figure_table.hpp"

#include <benchmark/benchmark.h>
#include <boost/json/parse.hpp>

#include <string>
#include <vector>

namespace {

// The texts are built on the first call and kept for the whole run; both benchmarks loop over this
// one vector, so their times compare the same input.
const std::vector<std::string>& fixture() {
    static const std::vector<std::string> texts = [] {
        std::vector<std::string> out;
        out.reserve(100'000);
        // For i = 7 the text is {"response":"token 7 of the answer","reasoning_content":null}.
        for (int i = 0; i < 100'000; ++i)
            out.push_back(R"({"response":"token )" + std::to_string(i) + R"( of the answer","reasoning_content":null})");
        return out;
    }();
    return texts;
}

void BM_PlainJsonParse(benchmark::State& state) {
    for (auto _ : state)
        for (const auto& text : fixture()) benchmark::DoNotOptimize(boost::json::parse(text));
    // One iteration is a full pass over the texts, so the count is iterations times 100,000 and
    // the reported rate is per text.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * fixture().size()));
}

// The SseEvent is built inside the timed loop, so its construction counts towards the decoder's
// figure.
void BM_DecodeOutputEvents(benchmark::State& state) {
    for (auto _ : state)
        for (const auto& text : fixture())
            benchmark::DoNotOptimize(
                corvo::adapter::decode_llm_stream_event(corvo::http::SseEvent{"output", text, "", std::nullopt}));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * fixture().size()));
}

BENCHMARK(BM_PlainJsonParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeOutputEvents)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return bench_table::run(argc, argv, [](const bench_table::TimeCollector& t) {
        // The strings given to t.ms repeat the names of the functions registered above, so a
        // rename must change both. Each time covers a whole pass: 50 ms would mean 0.5 us per
        // event.
        return std::vector{bench_table::beside("decode_llm_stream_event, 100k output events", t.ms("BM_DecodeOutputEvents"),
                                               t.ms("BM_PlainJsonParse"), "ms", "(plain JSON parse)",
                                               bench_table::no_target())};
    });
}
