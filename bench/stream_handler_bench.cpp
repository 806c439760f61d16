// The stream handler of a server-driven step over N thought events (a fake chat context, the IDE's
// channel read as it fills), beside decode_llm_stream_event of the same events' data texts.
// Target: under 5 us per event at 100k events. Each message carries the whole text so far, shared
// with the step: the step appends each piece once, and only a reader that wants the message
// whole copies the text. Readings of the channel:
// - as the step's own channel, unbounded: the events here come without a wait, so the reader may
//   lag far behind and many messages are held at once (5k to 100k events);
// - with a reader that keeps up, as between the network reads of a real stream: the channel holds
//   at most 64 messages, a send past that waits for the reader (20k and 100k events). The reader
//   drops each message (the figure, 100k), or takes it whole as the task's relay does.
// Beside them, one copy of the text so far per event alone: what taking each message whole costs
// at least. The process frees large blocks as the library does once loaded. Beside it: a 1 MB
// tool-call argument merged from 1,000 pieces by merge_json_text, beside 1,000 compact writes of
// the final value, alone and as one call's events through the step (target within 3x).
//
//   corvo_stream_handler_bench [Google Benchmark options]

#include "figure_table.hpp"
#include "support/chat_context_fake.hpp"

#include "domain/plan/simple_service_v2/stream_handler.hpp"
#include "domain/adapter/model_event_stream.hpp"

#include "corvo/base/memory.hpp"
#include "corvo/base/runtime.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include <string>
#include <utility>
#include <vector>

namespace {

using namespace corvo;
constexpr std::size_t max_events = 100'000;
constexpr std::size_t unbounded = 0;

const std::vector<std::string>& texts() {
    static const std::vector<std::string> out = [] {
        std::vector<std::string> v;
        v.reserve(max_events);
        for (std::size_t i = 0; i < max_events; ++i)
            v.push_back(boost::json::serialize(boost::json::object{{"agent_type", "builder"},
                                                                   {"agent_id", "a"},
                                                                   {"agent_name", "a"},
                                                                   {"agent_run_id", "run-1"},
                                                                   {"first_data", i == 0},
                                                                   {"thought", "token " + std::to_string(i) + " "}}));
        return v;
    }();
    return out;
}

class Events final : public adapter::LLMEventSource {
public:
    std::vector<adapter::LLMStreamEvent> items;
    std::size_t next_index = 0;
    boost::asio::awaitable<std::optional<adapter::LLMStreamItem>> next() override {
        if (next_index == items.size()) co_return std::nullopt;
        co_return adapter::LLMStreamItem(std::move(items[next_index++]));
    }
};

std::vector<adapter::LLMStreamEvent> decoded(std::size_t events) {
    std::vector<adapter::LLMStreamEvent> out;
    out.reserve(events + 1);
    for (std::size_t i = 0; i < events; ++i) {
        const auto& text = texts()[i];
        out.push_back(adapter::decode_llm_stream_event(http::SseEvent{"thought", text, "", std::nullopt}));
    }
    adapter::TurnCompletionEvent done;
    done.agent_run_id = "run-1";
    done.task_completion = true;
    out.emplace_back(std::move(done));
    return out;
}

class Entity final : public testing::ChatContextEntityFake {};

void BM_DecodeThoughtEvents(benchmark::State& state) {
    const auto events = static_cast<std::size_t>(state.range(0));
    for (auto _ : state)
        for (std::size_t i = 0; i < events; ++i)
            benchmark::DoNotOptimize(
                adapter::decode_llm_stream_event(http::SseEvent{"thought", texts()[i], "", std::nullopt}));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * events));
}

// The least each event must do: one copy of the text so far (into a buffer kept, so that only the
// copying counts, not the allocator).
void BM_CopyTextSoFar(benchmark::State& state) {
    const auto events = static_cast<std::size_t>(state.range(0));
    std::string text;
    for (std::size_t i = 0; i < events; ++i) text += "token " + std::to_string(i) + " ";
    std::vector<std::size_t> lengths;
    std::size_t length = 0;
    for (std::size_t i = 0; i < events; ++i) lengths.push_back(length += ("token " + std::to_string(i) + " ").size());
    std::string copy;
    copy.reserve(text.size());
    for (auto _ : state)
        for (std::size_t n : lengths) {
            copy.assign(text, 0, n);
            benchmark::DoNotOptimize(copy.data());
            benchmark::ClobberMemory();
        }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * events));
}

enum class Reader { drops, takes_whole };

// One step over a copy of `prepared`, timed from the start of the IDE's reader to the step's end.
plan::StepResult timed_step(benchmark::State& state, const std::shared_ptr<Entity>& entity,
                            const std::vector<adapter::LLMStreamEvent>& prepared, std::size_t capacity,
                            Reader reading = Reader::drops) {
    state.PauseTiming();
    Events stream;
    stream.items = prepared;
    plan::PlanContext plan_context;
    plan_context.chat_context_entity = entity;
    plan_context.agent_context = std::make_shared<const chat::AgentContext>();
    plan_context.current_model_info = std::make_shared<const model::CustomModel>();
    plan::StreamLoopInfo loop_info;
    auto [sender, receiver] = capacity == unbounded
                                  ? plan::TurnOutputQueue::make(base::task_runtime().executor())
                                  : plan::TurnOutputQueue::make(base::task_runtime().executor(), capacity);
    state.ResumeTiming();
    // The IDE's side reads every message as it comes, until the step lets go of its sender.
    auto drained = boost::asio::co_spawn(
        base::own_strand(base::task_runtime().executor()),
        [](plan::TurnOutputQueue::Receiver r, Reader reading) -> boost::asio::awaitable<std::size_t> {
            std::size_t n = 0;
            for (;;) {
                auto item = co_await r.recv();
                if (!item) break;
                if (auto* out = std::get_if<plan::TurnMessage>(&*item); out && reading == Reader::takes_whole) {
                    auto whole = std::move(*out).take();
                    benchmark::DoNotOptimize(whole);
                }
                ++n;
            }
            co_return n;
        }(std::move(receiver), reading),
        boost::asio::use_future);
    plan::StreamStepInputs inputs{plan_context, entity,  loop_info, std::move(sender), nullptr,
                                  telemetry::DrelmEvent(), nullptr, nullptr, nullptr, plan::StreamStepServices{}};
    auto result = boost::asio::co_spawn(base::own_strand(base::task_runtime().executor()),
                                        plan::handle_stream_within(std::move(inputs), stream, std::nullopt),
                                        boost::asio::use_future)
                      .get();
    benchmark::DoNotOptimize(drained.get());
    return result;
}

void handle_stream_thoughts(benchmark::State& state, Reader reading) {
    const auto events = static_cast<std::size_t>(state.range(0));
    const auto capacity = static_cast<std::size_t>(state.range(1));
    auto entity = std::make_shared<Entity>();
    const auto prepared = decoded(events);
    for (auto _ : state) {
        auto result = timed_step(state, entity, prepared, capacity, reading);
        if (!result || !result->task_completion) state.SkipWithError("the step did not complete");
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * events));
}

// Arguments: the events, and the channel's capacity (0: unbounded). The reader drops each message.
void BM_HandleStreamThoughts(benchmark::State& state) { handle_stream_thoughts(state, Reader::drops); }
// The same, with a reader that copies each message's text in, as the task's relay does.
void BM_HandleStreamThoughtsTakenWhole(benchmark::State& state) { handle_stream_thoughts(state, Reader::takes_whole); }

// 1,000 pieces of 1,000 bytes each of one member's text.
const std::vector<std::string>& pieces() {
    static const std::vector<std::string> out = [] {
        std::vector<std::string> v;
        for (int i = 0; i < 1000; ++i)
            v.push_back(boost::json::serialize(boost::json::object{{"content", std::string(1000, 'a' + i % 26)}}));
        return v;
    }();
    return out;
}

void BM_MergeArgumentPieces(benchmark::State& state) {
    for (auto _ : state) {
        std::string arguments;
        for (const auto& piece : pieces()) arguments = plan::merge_json_text(arguments, piece);
        if (arguments.size() < 1'000'000) state.SkipWithError("short merge");
        benchmark::DoNotOptimize(arguments);
    }
}

// The same pieces as one tool call's events through the step, which ends at a history request.
void BM_HandleStreamArgumentPieces(benchmark::State& state) {
    std::vector<adapter::LLMStreamEvent> prepared;
    for (std::size_t i = 0; i < pieces().size(); ++i) {
        adapter::ToolCallEvent piece;
        piece.agent_type = "builder";
        piece.agent_run_id = "run-1";
        piece.toolcall_id = "call-1";
        piece.tool_name = "write_to_file";
        piece.arguments = pieces()[i];
        piece.first_data = i == 0;
        piece.require_local_execution = true;
        prepared.emplace_back(std::move(piece));
    }
    prepared.emplace_back(adapter::MissingHistoryEvent{});
    auto entity = std::make_shared<Entity>();
    for (auto _ : state) {
        auto result = timed_step(state, entity, prepared, unbounded);
        if (!result || !result->need_continue) state.SkipWithError("the step did not end at the history request");
    }
}

void BM_CompactWritesOfTheFinalValue(benchmark::State& state) {
    std::string final_text;
    for (const auto& piece : pieces()) final_text = plan::merge_json_text(final_text, piece);
    const boost::json::value value = boost::json::parse(final_text);
    for (auto _ : state)
        for (int i = 0; i < 1000; ++i) benchmark::DoNotOptimize(boost::json::serialize(value));
}

BENCHMARK(BM_MergeArgumentPieces)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CompactWritesOfTheFinalValue)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HandleStreamArgumentPieces)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecodeThoughtEvents)
    ->Arg(5'000)
    ->Arg(10'000)
    ->Arg(20'000)
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_CopyTextSoFar)->Arg(100'000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HandleStreamThoughts)
    ->Args({5'000, unbounded})
    ->Args({10'000, unbounded})
    ->Args({20'000, unbounded})
    ->Args({100'000, unbounded})
    ->Args({20'000, 64})
    ->Args({100'000, 64})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_HandleStreamThoughtsTakenWhole)->Args({100'000, 64})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    corvo::base::return_large_blocks_when_freed();
    benchmark::Initialize(&argc, argv);
    bench_table::TimeCollector reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::vector<bench_table::Figure> rows;
    struct Run {
        std::size_t events, capacity;
        Reader reading;
    };
    const Run runs[] = {{5'000, unbounded, Reader::drops},  {10'000, unbounded, Reader::drops},
                        {20'000, unbounded, Reader::drops}, {100'000, unbounded, Reader::drops},
                        {20'000, 64, Reader::drops},        {100'000, 64, Reader::drops},
                        {100'000, 64, Reader::takes_whole}};
    for (const auto& [events, capacity, reading] : runs) {
        const std::string n = std::to_string(events);
        const double decode_ms = reporter.per_iteration["BM_DecodeThoughtEvents/" + n + "/real_time"];
        const std::string bench =
            reading == Reader::drops ? "BM_HandleStreamThoughts/" : "BM_HandleStreamThoughtsTakenWhole/";
        const double handle_ms = reporter.per_iteration[bench + n + "/" + std::to_string(capacity) + "/real_time"];
        const double per_event = static_cast<double>(events) / 1e3;
        const std::string how = capacity == unbounded             ? ", unbounded channel"
                                : reading == Reader::drops         ? ", reader keeping up, dropping each message"
                                                                   : ", reader keeping up, taking each message whole";
        // The bound is for 100k events with a reader that drops each message; the smaller runs show
        // how the time grows, and a reader taking each message whole adds the relay's copy.
        const bench_table::Target target = reading != Reader::drops ? bench_table::no_target("-, the relay's copy included")
                                           : events == 100'000      ? bench_table::below(5, "us/event")
                                                                    : bench_table::no_target("(bound at 100k)");
        rows.push_back(bench_table::beside("handle_stream, " + n + " thought events" + how, handle_ms / per_event,
                                           decode_ms / per_event, "us/event", "(decode)", target));
    }
    const double copy_ms = reporter.per_iteration["BM_CopyTextSoFar/100000/real_time"];
    rows.push_back(bench_table::beside("one copy of the text so far, 100000 events", copy_ms / 100.0, 0, "us/event", "",
                                       bench_table::no_target("the copying a message taken whole needs")));
    const double merge_ms = reporter.per_iteration["BM_MergeArgumentPieces/real_time"];
    const double writes_ms = reporter.per_iteration["BM_CompactWritesOfTheFinalValue/real_time"];
    rows.push_back(bench_table::beside("1 MB argument from 1,000 pieces", merge_ms, writes_ms, "ms", "(1,000 writes)",
                                       bench_table::ratio_at_most(3), 1));
    const double step_ms = reporter.per_iteration["BM_HandleStreamArgumentPieces/real_time"];
    rows.push_back(bench_table::beside("handle_stream, 1 MB argument in 1,000 events", step_ms, writes_ms, "ms",
                                       "(1,000 writes)", bench_table::ratio_at_most(3), 1));
    bench_table::print(rows);
    return 0;
}
