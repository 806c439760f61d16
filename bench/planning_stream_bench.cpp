// The planning step's stream processing over one answer of 20,000 text events and 20 tool calls of
// 5 KB each (ten snapshots a call), throttle on: tool-call updates, the step's cache, the streaming
// executions (here a handler that reads the updates), the answer's models stored. The reference is
// the framework's parser alone over the same answer with the same tool-call handler.

#include "figure_table.hpp"

#include "domain/agent_v3/agents/subagent/planning/stream_processor/stream_processor.hpp"

#include "corvo/base/log.hpp"
#include "corvo/base/runtime.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/object.hpp>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace corvo;
namespace sp = corvo::agent_v3::subagent::planning::stream_processor;
namespace cl = corvo::framework::llm;
namespace ev = corvo::framework::llm::llm_stream_event;
namespace fl = corvo::framework::llm;

// Together these give 20,000 text events, 20 x 10 = 200 tool-call snapshots and one finish, so
// 20,201 items.
constexpr int text_events = 20'000;
constexpr int calls_count = 20;
constexpr int snapshots_per_call = 10;
constexpr std::size_t call_bytes = 5'000;

// Half the text, the calls, then the other half: text after a call belongs to that call.
const std::vector<cl::LLMStreamItem>& answer() {
    static const std::vector<cl::LLMStreamItem> items = [] {
        std::vector<cl::LLMStreamItem> out;
        // The same text object goes through both halves, so the second half continues the first
        // half's text instead of starting empty.
        cl::ReplyText text;
        auto add_text = [&](int count) {
            for (int i = 0; i < count; ++i) {
                text.append(i % 7 == 0 ? "word, " : "tok ");
                out.push_back(ev::Text{text, std::nullopt, std::nullopt});
            }
        };
        add_text(text_events / 2);
        for (int c = 0; c < calls_count; ++c) {
            std::string content;
            while (content.size() < call_bytes) content += "line " + std::to_string(content.size()) + " of the file\n";
            // Every snapshot holds the arguments from their start, not just the new part, under
            // the same id and index. Counting from 1 and multiplying before dividing makes the
            // last one complete: for 5,010 bytes, snapshot 1 has 501 and snapshot 10 all 5,010.
            for (int s = 1; s <= snapshots_per_call; ++s) {
                framework::ToolCall call;
                call.id = "call_" + std::to_string(c);
                call.index = static_cast<std::uint64_t>(c);
                call.function.name = "Write";
                boost::json::object args;
                args["path"] = "src/file_" + std::to_string(c) + ".txt";
                args["content"] = content.substr(0, content.size() * s / snapshots_per_call);
                call.function.arguments = std::move(args);
                out.push_back(ev::ToolCall{std::move(call), std::nullopt, std::nullopt});
            }
        }
        add_text(text_events / 2);
        out.push_back(ev::Finish{std::nullopt, std::nullopt});
        return out;
    }();
    return items;
}

// Replays the answer from its start for each new stream. It holds a reference, so the vector must
// outlive it; answer() returns a static one, which does.
class ReplayStream final : public cl::ReplyStream {
public:
    explicit ReplayStream(const std::vector<cl::LLMStreamItem>& items) : items_(items) {}
    boost::asio::awaitable<std::optional<cl::LLMStreamItem>> next() override {
        // An empty optional marks the end of the stream, after the finish item has been handed
        // out.
        if (next_ == items_.size()) co_return std::nullopt;
        co_return items_[next_++];
    }

private:
    const std::vector<cl::LLMStreamItem>& items_;
    std::size_t next_ = 0;
};

// Takes the updates by value so that the coroutine owns them while it is suspended. It reads until
// recv() gives nothing, then returns an empty result.
boost::asio::awaitable<fl::HandlerResult> read_updates(fl::ToolCallUpdates updates) {
    for (;;) {
        std::optional<framework::ToolCall> version = co_await updates.recv();
        if (!version) break;
        benchmark::DoNotOptimize(version->function.arguments);
    }
    co_return fl::HandlerResult{};
}

// Both benchmarks use this handler, so its cost is on both sides of the ratio. It ignores the call
// it is first given and reads the versions from the updates.
fl::ToolCallHandler reading_handler() {
    return [](framework::ToolCall, fl::ToolCallUpdates updates) { return read_updates(std::move(updates)); };
}

// Returns its count only when the queue has ended, so whoever waits for it must first give up the
// sending side.
boost::asio::awaitable<std::size_t> read_events(framework::agent::FrameworkEventQueue::Receiver events) {
    std::size_t count = 0;
    for (;;) {
        std::optional<framework::agent::FrameworkEvent> event = co_await events.recv();
        if (!event) break;
        ++count;
    }
    co_return count;
}

// Blocks the calling thread until the work on the runtime is done and rethrows its exception. It
// is meant for the benchmark's own thread: a runtime thread waiting here could hold up the very
// work it waits for.
template <class T>
T run(boost::asio::awaitable<T> work) {
    return boost::asio::co_spawn(base::task_runtime().executor(), std::move(work), boost::asio::use_future).get();
}

void BM_ProcessLlmStream(benchmark::State& state) {
    const auto& items = answer();
    auto run_config = std::make_shared<agent_v3::V2RunTaskConfig>();
    model::ModelExtraConfig extra;
    extra.v3_stream_throttle_enabled = true;
    run_config->gen_task_context.model_info.extra_config = extra;
    // The IDE's end of the event sink reads every event as it comes.
    auto [tx, rx] = framework::agent::FrameworkEventQueue::make(base::task_runtime().executor());
    // One run context serves all iterations, so the events of all of them go through a single
    // queue to a single reader.
    auto run_context = std::make_shared<framework::agent::RunContext>(
        "run-1", std::make_shared<framework::agent::AgentSettings>(), framework::agent::MessageSession());
    run_context->set_event_sender(std::move(tx));
    // Started before the loop, so events are taken out while the answer is still being processed
    // and do not pile up until the end.
    auto reader = boost::asio::co_spawn(base::task_runtime().executor(), read_events(std::move(rx)),
                                        boost::asio::use_future);
    for (auto _ : state) {
        // A new setup with a new tool-call store for each iteration. The ids call_0 to call_19
        // repeat in every replay and would otherwise meet the entries of the one before. Building
        // it is part of the measured time.
        sp::StreamProcessorSetup setup;
        setup.run_context = run_context;
        setup.run_config = run_config;
        setup.agent.agent_id = "agent-1";
        setup.agent.agent_display_name = "Builder";
        setup.agent.agent_run_id = "run-1";
        setup.tool_call_repository =
            agent_v3::make_tool_call_repository(agent_v3::ToolCallCreator{"agent-1", "run-1"}, agent_v3::make_toolcall_store());
        setup.tool_executor = reading_handler();
        setup.cancellation = base::CancellationToken();
        auto context = sp::make_stream_processor_context(std::move(setup));
        auto response = run(sp::process_llm_stream(context, std::make_unique<ReplayStream>(items),
                                                   sp::CompactionKind::NotCompacted));
        if (!response) state.SkipWithError("the answer failed");
    }
    // Replacing the sender lets go of the queue's sending side, so that read_events() can finish.
    // This has to come before reader.get(), which would otherwise wait for an end that does not
    // come.
    run_context->set_event_sender(framework::agent::FrameworkEventQueue::Sender());
    const std::size_t updates = reader.get();
    // The reader counted across all iterations, so the total is divided: 3,000 events over 10
    // iterations show as 300.
    state.counters["updates"] = benchmark::Counter(static_cast<double>(updates) / static_cast<double>(state.iterations()));
}

void BM_ParserAlone(benchmark::State& state) {
    const auto& items = answer();
    for (auto _ : state) {
        // The parser gets the same replay and handler but no run context, store or event sink, so
        // the difference between the two benchmarks is what the planning step adds.
        auto parser = fl::start_llm_stream_parser(base::task_runtime().executor(), std::make_unique<ReplayStream>(items),
                                                  std::nullopt, reading_handler());
        auto reply = run(parser.result());
        benchmark::DoNotOptimize(reply);
    }
}

// Wall time is needed because the work runs on the runtime's threads; the CPU time of this thread,
// which mostly waits, would miss it.
BENCHMARK(BM_ProcessLlmStream)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ParserAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // Switched off before any benchmark runs, so that log output is not measured.
    base::logger().set_level(spdlog::level::off);
    benchmark::Initialize(&argc, argv);
    bench_table::TimeCollector reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double m = reporter.per_iteration["BM_ProcessLlmStream/real_time"];
    const double r = reporter.per_iteration["BM_ParserAlone/real_time"];
    // The target allows the planning step twice the parser's time: at 40 ms for the parser alone,
    // up to 80 ms.
    bench_table::print({bench_table::beside("20,000 text events, 20 calls of 5 KB, throttle on", m, r, "ms", "",
                                            bench_table::ratio_at_most(2))});
    benchmark::Shutdown();
}
