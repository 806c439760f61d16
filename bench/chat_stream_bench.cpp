// The chat clients' reading of a streamed reply (events, the provider's parse-event operation, the
// fold into framework events) over 5 MB and 10 MB of a streamed completion handed over in 1 kB
// chunks: growing text with a tool call (the reply's next index) every 50 events. The time per byte should stay flat, so
// 10 MB takes about twice as long as 5 MB. Beside it, a plain Boost.JSON parse of the same event
// values as one 10 MB array.

#include "domain/language_models/chat_stream.hpp"
#include "infrastructure/http/sse.hpp"
#include "infrastructure/llm_client/providers.hpp"

#include "figure_table.hpp"

#include <benchmark/benchmark.h>

#include <boost/json/parse.hpp>

#include <cstdint>
#include <deque>
#include <string>

namespace {

using namespace corvo::language_models;

std::string chunk_json(const std::string& delta) {
    return R"({"id":"chatcmpl-1","object":"chat.completion.chunk","created":1700000000,"model":"m","choices":[{"index":0,"delta":)" +
           delta + R"(,"finish_reason":null}]})";
}

// The JSON values of the events, in order, until they fill `size` bytes.
std::vector<std::string> event_values(std::size_t size) {
    std::vector<std::string> out;
    std::size_t total = 0;
    for (std::size_t i = 0; total < size; ++i) {
        std::string value;
        if (i % 50 == 49) {
            // A tool call whose arguments arrive in ten pieces.
            const std::size_t call = i / 50;
            for (int piece = 0; piece < 10; ++piece) {
                std::string arguments = piece == 0 ? R"({\"path\": \"src/)" : piece == 9 ? R"(.cpp\"})" : "file_part";
                std::string head = piece == 0 ? R"("id":"call_)" + std::to_string(call) + R"(","function":{"name":"read","arguments":")"
                                              : R"("function":{"arguments":")";
                value = chunk_json(R"({"tool_calls":[{"index":)" + std::to_string(call) + "," + head + arguments +
                                   R"("}}]})");
                total += value.size() + 8;
                out.push_back(std::move(value));
            }
            continue;
        }
        value = chunk_json(R"({"content":"word )" + std::to_string(i % 1000) + R"( "})");
        total += value.size() + 8;
        out.push_back(std::move(value));
    }
    return out;
}

std::string sse_body(std::size_t size) {
    std::string body;
    for (const auto& value : event_values(size)) body += "data: " + value + "\n\n";
    return body + "data: [DONE]\n\n";
}

void BM_ChatStreamReader(benchmark::State& state) {
    const std::string body = sse_body(static_cast<std::size_t>(state.range(0)));
    constexpr std::size_t chunk = 1024;
    std::size_t items = 0;
    for (auto _ : state) {
        corvo::http::SseParser events;
        corvo::http::SseEvent event;
        ChunkEventFolder folder(ChatStreamFlavour{});
        std::deque<llm::LLMStreamItem> out;
        items = 0;
        auto drain = [&] {
            while (events.next(event))
                for (auto& c : corvo::llm_client::openrouter::parse_event("message", event.data))
                    folder.fold(std::move(c), out);
            items += out.size();
            out.clear();
        };
        for (std::size_t at = 0; at < body.size(); at += chunk) {
            events.feed(std::string_view(body).substr(at, chunk));
            drain();
        }
        events.finish();
        drain();
        benchmark::DoNotOptimize(items);
    }
    state.counters["items"] = static_cast<double>(items);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
    state.SetComplexityN(static_cast<std::int64_t>(body.size()));
}
BENCHMARK(BM_ChatStreamReader)->Arg(5 << 20)->Arg(10 << 20)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

void BM_ParseSameValuesAsOneArray(benchmark::State& state) {
    std::string text = "[";
    for (const auto& value : event_values(static_cast<std::size_t>(state.range(0)))) {
        if (text.size() > 1) text += ',';
        text += value;
    }
    text += ']';
    for (auto _ : state) {
        auto v = boost::json::parse(text);
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseSameValuesAsOneArray)->Arg(10 << 20)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return bench_table::run(argc, argv, [](const bench_table::TimeCollector& t) {
        const double five = t.ms("BM_ChatStreamReader/5242880"), ten = t.ms("BM_ChatStreamReader/10485760");
        return std::vector{
            bench_table::beside("chat stream reader, 10 MB", ten, t.ms("BM_ParseSameValuesAsOneArray/10485760"), "ms",
                                "(values parsed as one array)", bench_table::no_target()),
            bench_table::beside("chat stream reader, 10 MB against twice 5 MB (linear)", ten, 2 * five, "ms", "",
                                bench_table::ratio_at_most(1.5))};
    });
}
