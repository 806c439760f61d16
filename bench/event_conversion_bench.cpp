// The v3 event conversion beside a plain reference measured in the same run: 10,000 tool-call
// updates of 100 calls (each waiting, running twice, then completed) converted into a task's
// messages (target: within 3x of encoding the plan items of the same updates with the codec).
//
//   corvo_event_conversion_bench [Google Benchmark options]

#include "figure_table.hpp"

#include "domain/agent_v3/adapter/event_converter.hpp"
#include "domain/task/task_messages.hpp"
#include "domain/task/v3_message_sink.hpp"

#include "corvo/base/json_codec.hpp"
#include "corvo/base/log.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include <chrono>

namespace {

using namespace corvo;
using namespace corvo::agent_v3;
namespace bj = boost::json;
namespace asio = boost::asio;
namespace fe = framework::agent::framework_event;

// With 100 calls the updates fall into 10,000 / 100 = 100 rounds, and a round updates each call
// once. The count must stay a multiple of the calls, or the last round would leave some calls
// without their completion.
constexpr int updates = 10000;
constexpr int calls = 100;

std::vector<framework::core::ToolcallUpdateEvent> tool_updates() {
    std::vector<framework::core::ToolcallUpdateEvent> out;
    out.reserve(updates);
    const int rounds = updates / calls;
    // The calls are interleaved, not sent one after another: update 250 is call 50 in round 2, so
    // 99 updates of other calls lie between two updates of the same one.
    for (int u = 0; u < updates; ++u) {
        const int call = u % calls;
        const int round = u / calls;
        framework::core::ToolcallUpdateEvent e;
        e.id = "call-" + std::to_string(call);
        e.model_toolcall_id = "call_" + std::to_string(call);
        e.name = call % 2 ? "RunCommand" : "Grep";
        e.agent_id = "builder_v3";
        e.agent_run_id = "run-1";
        e.thought = "step " + std::to_string(call) + " of the plan";
        e.params = bj::object{{"command", "grep -rn pattern src/part_" + std::to_string(call)}, {"cwd", "/ws"}};
        // Round 0 waits for confirmation, rounds 1 to 98 are running and round 99 completes with
        // success, so a call gets 98 running updates.
        if (round == 0) e.state = ToolCallPhase::PendingConfirmation;
        else if (round < rounds - 1) e.state = ToolCallPhase::Running;
        else
            e.state = ToolCallCompletion{
                ToolCallCompletion::Kind::Success,
                bj::object{{"status", "success"}, {"error_message", ""},
                           {"data", bj::object{{"output", std::string(200, 'o')}, {"round", round}}}}};
        // Running updates carry the output seen so far, so each one differs from the one before.
        if (round > 0 && round < rounds - 1) e.meta = bj::object{{"progress", round}};
        out.push_back(std::move(e));
    }
    return out;
}

// Averages the microseconds that f itself reports, not the library's time for the iteration, so f
// can do its set-up inside the loop without counting it. The iteration count is read after the
// loop, when it is final.
template <class F>
double timed(benchmark::State& state, F f) {
    double total = 0;
    for (auto _ : state) total += f();
    return total / double(state.iterations());
}

double since_us(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
}

// Filled by the two benchmarks and read by main after the runs. A value left at 0, as when a
// filter skips the benchmark, is shown as "-" by beside and the target as "not measured".
double conversion_us = 0, reference_us = 0;

void BM_ConvertFrameworkEvents(benchmark::State& state) {
    const auto list = tool_updates();
    EventConversionContext context;
    conversion_us = timed(state, [&] {
        // The io_context, the queue and the messages are new in each iteration; messages left from
        // the last one would turn later conversions into updates of existing entries.
        asio::io_context io;
        auto [tx, rx] = framework::agent::FrameworkEventQueue::make(io.get_executor());
        for (const auto& e : list) tx.try_send(fe::ToolcallUpdate{e});
        // The sender is given up once the events are sent and before the reader starts, since
        // io.run() below comes back only when the conversion has ended.
        tx.reset();
        auto messages = std::make_shared<task::TaskMessages>("bench-task", nullptr);
        auto sink = task::make_v3_message_sink(messages);
        // The clock starts here, after the queue is filled and the sink is made, so only the
        // conversion is measured.
        const auto start = std::chrono::steady_clock::now();
        // co_spawn only queues the coroutine; the work is done in io.run() on this thread. Calling
        // done.get() before io.run() would block for good. An exception from the conversion is
        // rethrown by get().
        auto done = asio::co_spawn(io, convert_framework_event(rx, *sink, context, WorkflowRunOutcome()),
                                   asio::use_future);
        io.run();
        auto result = done.get();
        const double us = since_us(start);
        // The 10,000 updates must merge into one message per call, 100 in all; another count means
        // that updates were lost or not matched to their call.
        if (!result || messages->messages().size() != std::size_t(calls)) state.SkipWithError("conversion failed");
        return us;
    });
}
BENCHMARK(BM_ConvertFrameworkEvents)->Unit(benchmark::kMillisecond)->Iterations(5);

// The plan items of the same updates, each encoded once with the codec.
void BM_EncodePlanItemsReference(benchmark::State& state) {
    const auto list = tool_updates();
    std::vector<chat::MessagePlanItem> items;
    items.reserve(list.size());
    // The plan items are made before the clock starts, so the reference is the encoding alone.
    for (const auto& e : list) items.push_back(tool_call_to_plan_item(e));
    reference_us = timed(state, [&] {
        const auto start = std::chrono::steady_clock::now();
        std::size_t keys = 0;
        // Adding up the member counts gives the encoded objects a use, and DoNotOptimize then
        // keeps the sum, so the compiler can't drop the work.
        for (const auto& item : items) keys += json::encode(item).as_object().size();
        benchmark::DoNotOptimize(keys);
        return since_us(start);
    });
}
BENCHMARK(BM_EncodePlanItemsReference)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
    base::logger().set_level(spdlog::level::off);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The figures come from the two globals in microseconds, hence the division by 1000. The
    // target is strict: a ratio of exactly 3 misses.
    bench_table::print({bench_table::beside("10,000 tool-call updates of 100 calls converted into task messages",
                                            conversion_us / 1000, reference_us / 1000, "ms",
                                            "(their plan items encoded)", bench_table::ratio_below(3), 1)});
    std::fflush(stdout);
    return 0;
}
