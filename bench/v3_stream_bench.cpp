// The v3 model client's stream over one answer of 2,000 raw "output" events carrying the argument
// deltas of five tool calls (100 KB of arguments in all): raw events decoded, aggregated and
// processed into tool calls with repaired arguments. The reference does the least such an answer
// needs: each event decoded, and each call's argument prefix repaired once per delta.

#include "figure_table.hpp"

#include "domain/agent_v3/llm_provider/aggregate_stream.hpp"
#include "domain/adapter/model_event_stream.hpp"
#include "infrastructure/json_repair/json_repair.hpp"

#include "corvo/base/log.hpp"
#include "corvo/base/runtime.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <map>
#include <string>
#include <vector>

namespace {

using namespace corvo;

// The event count must be a multiple of the call count. Here each call gets 2000 / 5 = 400 deltas;
// with a remainder, the extra events would have a piece number past the end and `argument_bytes`
// would count too much.
constexpr int events_count = 2000;
constexpr int calls_count = 5;

struct Fixture {
    std::vector<http::SseEvent> events;
    // Counts the argument text itself, before it is escaped into the event's JSON.
    std::size_t argument_bytes = 0;
};

// Each call's arguments: {"path":"src/file_<i>.txt","content":"<text>"}, cut into 400 deltas.
const Fixture& fixture() {
    static const Fixture f = [] {
        Fixture out;
        std::vector<std::string> arguments;
        for (int c = 0; c < calls_count; ++c) {
            std::string content;
            while (content.size() < 20'000) content += "line " + std::to_string(content.size()) + " of the file\\n";
            // The text in `content` already holds a backslash and an n for each line end, so the
            // joined arguments are valid JSON without further escaping.
            arguments.push_back(R"({"path":"src/file_)" + std::to_string(c) + R"(.txt","content":")" + content + "\"}");
        }
        const int per_call = events_count / calls_count;
        for (int e = 0; e < events_count; ++e) {
            // The calls take turns: event 7 is piece 1 of call 2. Their arguments therefore arrive
            // interleaved, and a consumer has to keep five prefixes at once.
            const int call = e % calls_count;
            const int piece = e / calls_count;
            const std::string& whole = arguments[call];
            // One piece ends where the next begins, as both bounds use the same rounded division.
            // The pieces thus join to the whole text without gap or overlap, and piece 399 ends at
            // `size * 400 / 400`. Each is about 50 bytes.
            const std::size_t from = whole.size() * piece / per_call;
            const std::size_t to = whole.size() * (piece + 1) / per_call;
            boost::json::object function;
            // Name, id and type are filled in on a call's first delta alone; later deltas leave
            // them empty and are tied to their call by `index`.
            function["name"] = piece == 0 ? "Write" : "";
            function["arguments"] = whole.substr(from, to - from);
            out.argument_bytes += to - from;
            boost::json::object delta;
            delta["index"] = call;
            delta["id"] = piece == 0 ? "model_" + std::to_string(call) : "";
            delta["type"] = piece == 0 ? "function" : "";
            delta["function_call"] = std::move(function);
            boost::json::object output;
            output["response"] = "";
            output["tool_calls"] = boost::json::array{std::move(delta)};
            // Events are kept as serialized text, so that decoding them falls into the timed part
            // of both benchmarks.
            out.events.push_back(http::SseEvent{"output", boost::json::serialize(output), "", std::nullopt});
        }
        return out;
    }();
    return f;
}

// The raw stream of the model service: each event decoded as it is read.
class DecodingStream final : public adapter::LLMEventSource {
public:
    // Keeps a reference to the events, which must outlive the stream; the fixture is static and
    // does.
    explicit DecodingStream(const std::vector<http::SseEvent>& events) : events_(events) {}
    boost::asio::awaitable<std::optional<adapter::LLMStreamItem>> next() override {
        // An empty optional marks the end. The position never goes back, so one object serves a
        // single pass.
        if (next_ == events_.size()) co_return std::nullopt;
        co_return adapter::LLMStreamItem(adapter::decode_llm_stream_event(events_[next_++]));
    }

private:
    const std::vector<http::SseEvent>& events_;
    std::size_t next_ = 0;
};

// Reads to the end of the stream and counts the tool call items; an item holding an error is
// passed over uncounted. The stream is taken by reference and must stay alive until this coroutine
// ends.
boost::asio::awaitable<std::size_t> drain(agent_v3::llm_provider::AggregateStream& stream) {
    std::size_t calls = 0;
    while (auto item = co_await stream.next()) {
        if (*item && std::holds_alternative<framework::llm::llm_stream_event::ToolCall>(**item)) ++calls;
    }
    co_return calls;
}

void BM_AggregateStreamWithProcessor(benchmark::State& state) {
    const Fixture& f = fixture();
    for (auto _ : state) {
        agent_v3::llm_provider::ProcessorFlags flags;
        flags.native = true;
        // The stream takes ownership of the processor and is used up by one pass, so both are made
        // anew for each iteration and their construction is timed.
        auto processor = std::make_unique<agent_v3::llm_provider::EventProcessor>(flags, nullptr);
        agent_v3::llm_provider::AggregateStream stream(std::move(processor), std::make_unique<DecodingStream>(f.events),
                                                       std::chrono::seconds(60), std::nullopt);
        auto done = boost::asio::co_spawn(base::task_runtime().executor(), drain(stream), boost::asio::use_future);
        // Waiting here is also what keeps `stream` valid: it is destroyed at the end of the
        // iteration, and `drain` must be done with it by then.
        benchmark::DoNotOptimize(done.get());
    }
    // Both benchmarks report throughput over the same argument bytes, not over the larger event
    // text, so their rates can be compared directly.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.argument_bytes));
}

void BM_DecodeAndRepairPrefixes(benchmark::State& state) {
    const Fixture& f = fixture();
    for (auto _ : state) {
        // Starts empty in each iteration; otherwise the prefixes would go on growing from one
        // iteration to the next.
        std::map<std::uint64_t, std::string> prefixes;
        for (const auto& event : f.events) {
            auto decoded = adapter::decode_llm_stream_event(event);
            // `std::get` throws for another kind of event, so this loop depends on the fixture
            // holding nothing but "output" events with tool calls.
            const auto& output = std::get<adapter::OutputEvent>(decoded);
            for (const auto& delta : *output.tool_calls) {
                std::string& prefix = prefixes[delta.index];
                prefix += delta.function_call.arguments;
                // The whole prefix is repaired each time, not just the new piece, so the work
                // grows with the square of the delta count: about 4 MB of text for one call's 400
                // prefixes and 20 MB for all five.
                benchmark::DoNotOptimize(json_repair::repair_json(prefix));
            }
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.argument_bytes));
}

// Wall time is needed because `drain` runs on a runtime thread while the benchmark thread waits.
BENCHMARK(BM_AggregateStreamWithProcessor)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecodeAndRepairPrefixes)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    base::logger().set_level(spdlog::level::off);
    benchmark::Initialize(&argc, argv);
    bench_table::TimeCollector reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // The "/real_time" ending comes from `UseRealTime`; the keys must follow if a registration
    // changes.
    const double m = reporter.per_iteration["BM_AggregateStreamWithProcessor/real_time"];
    const double r = reporter.per_iteration["BM_DecodeAndRepairPrefixes/real_time"];
    bench_table::print({bench_table::beside("2,000 events, five calls' arguments (100 KB)", m, r, "ms", "",
                                            bench_table::ratio_at_most(1.5), 1)});
    benchmark::Shutdown();
}
