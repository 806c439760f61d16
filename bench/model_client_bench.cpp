// Decoding a 10 MB Bedrock-style reply (binary event-stream frames, both CRC32 checked) beside
// zlib's crc32 over the same bytes, the least any decoder must do.

#include "infrastructure/llm_client/aws_event_stream.hpp"

#include "figure_table.hpp"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <string>

namespace {

using corvo::llm_client::EventStreamDecoder;
using corvo::llm_client::EventStreamHeader;

// Built once and shared by both benchmarks, so that they work on the same bytes. Whole frames are
// appended until the limit is reached, so the size can pass 10 MiB by part of a frame.
const std::string& fixture() {
    static const std::string bytes = [] {
        std::string out;
        std::size_t i = 0;
        while (out.size() < 10u * 1024 * 1024) {
            // Lengths run from 120 to 319, so frame boundaries fall at changing offsets: i = 205
            // gives 125 letters 'x'. Letters alone need no escaping in the JSON below.
            std::string text(120 + i % 200, static_cast<char>('a' + i % 26));
            out += corvo::llm_client::encode_event_stream_message(
                {{":event-type", 7, "contentBlockDelta"}, {":content-type", 7, "application/json"},
                 {":message-type", 7, "event"}},
                R"({"contentBlockIndex":0,"delta":{"text":")" + text + R"("},"p":"abcdefgh"})");
            ++i;
        }
        return out;
    }();
    return bytes;
}

void BM_Crc32Baseline(benchmark::State& state) {
    const std::string& bytes = fixture();
    for (auto _ : state) {
        uLong c = crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size()));
        benchmark::DoNotOptimize(c);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_Crc32Baseline)->Unit(benchmark::kMillisecond);

// Fed as a network read would be, 64 KiB at a time.
void BM_DecodeBedrockFrames(benchmark::State& state) {
    // Fetched before the loop, which keeps building the frames out of the measured time.
    const std::string& bytes = fixture();
    // Not aligned to the frames, so a piece usually ends inside one and the decoder has to carry
    // the rest over to the next feed.
    constexpr std::size_t piece = 64 * 1024;
    std::size_t messages = 0;
    for (auto _ : state) {
        EventStreamDecoder decoder;
        // Reset on each pass, so the counter reports the messages of one decode and not the sum
        // over all iterations.
        messages = 0;
        for (std::size_t at = 0; at < bytes.size(); at += piece) {
            decoder.feed(std::string_view(bytes).substr(at, piece));
            for (;;) {
                auto next = decoder.next();
                // Stops draining on a failed result as well as on an empty one; the next piece is
                // then fed.
                if (!next || !*next) break;
                benchmark::DoNotOptimize((*next)->payload.data());
                ++messages;
            }
        }
    }
    state.counters["messages"] = static_cast<double>(messages);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_DecodeBedrockFrames)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return bench_table::run(argc, argv, [](const bench_table::TimeCollector& t) {
        return std::vector{bench_table::beside("decode 10 MB of Bedrock frames", t.ms("BM_DecodeBedrockFrames"),
                                               t.ms("BM_Crc32Baseline"), "ms", "(crc32)", bench_table::no_target())};
    });
}
