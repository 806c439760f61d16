// The agent framework's cost per graph step: a run of about 1,000 steps through a small graph (two
// working nodes, the second looped through a router, and a finishing node) with a checkpoint saved
// in memory after every step, beside the same work as bare function calls.

#include "framework/agent/runner.hpp"
#include "framework/graph/compiled_graph.hpp"
#include "framework/graph/route_builder.hpp"

#include "figure_table.hpp"

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <memory>

namespace {

namespace asio = boost::asio;
namespace fw = corvo::framework;
using fw::graph::GraphValue;
using fw::graph::Outcome;

// START, work, repeat, then (again, repeat) until the count reaches `loops`, finish, END.
constexpr std::int64_t loops = 499;
// The value starts at 0, work makes it 1, and again runs 498 times to bring it to 499. That is
// START, work, 498 of again, 499 visits to the router, finish and END: 1 + 1 + 498 + 499 + 1 + 1 =
// 1,001 steps.
constexpr std::int64_t steps_per_run = 2 * loops + 3;

// Adds one to the value, so the value also counts the runs of work and again, and the router can
// decide from it alone when to stop. Not final, because Again takes over its handle.
class Work : public fw::graph::Handler<GraphValue, GraphValue> {
public:
    std::string_view name() const override { return "bench::Work"; }
    asio::awaitable<Outcome<GraphValue>> handle(GraphValue v, fw::graph::SharedRunContext,
                                                fw::agent::AgentExecution&) const override {
        co_return GraphValue(v.as_int64() + 1);
    }
};

class Again final : public Work {
public:
    // Only the name differs from Work; the step does the same addition.
    std::string_view name() const override { return "bench::Again"; }
};

class Finish final : public fw::graph::Handler<GraphValue, GraphValue> {
public:
    std::string_view name() const override { return "bench::Finish"; }
    asio::awaitable<Outcome<GraphValue>> handle(GraphValue v, fw::graph::SharedRunContext,
                                                fw::agent::AgentExecution&) const override {
        // Passes the count through unchanged, which lets BM_GraphRun check it at the end of the
        // run.
        co_return v;
    }
};

std::shared_ptr<const fw::graph::CompiledGraph> looping_graph() {
    fw::graph::StateGraph graph;
    auto work = graph.add_node(Work{});
    auto again = graph.add_node(Again{});
    auto finish = graph.add_node(Finish{});
    fw::graph::RouteBuilder<GraphValue> repeat(graph, "repeat");
    repeat.set_source(*work);
    // Sends 498 on to again and refuses 499 with nullopt. The route added next accepts any value,
    // so the loop depends on this one being tried first.
    repeat.add_route(
        [](const fw::agent::AgentExecution&, const GraphValue& v) -> std::optional<GraphValue> {
            if (v.as_int64() < loops) return v;
            return std::nullopt;
        },
        *again);
    repeat.add_route([](const fw::agent::AgentExecution&, const GraphValue& v) -> std::optional<GraphValue> { return v; },
                     *finish);
    repeat.set_default(*finish);
    // The program aborts when a building step fails, because without the graph there is nothing to
    // time. Unlike an assert, the check stays in builds with NDEBUG.
    if (!std::move(repeat).add_router()) std::abort();
    // The router can be found by its name only once add_router has put it into the graph, so this
    // must follow it. The edge below then leads from again back into the router and closes the
    // loop.
    auto router = graph.index_of("repeat");
    if (!graph.add_edge(*again, fw::graph::NodeHandle{work->output, fw::graph::router_output_id(), *router})) std::abort();
    // Takes the graph over by move, so all nodes and edges have to be in place before this line.
    auto compiled = fw::graph::compile(std::move(graph));
    if (!compiled) std::abort();
    return std::make_shared<const fw::graph::CompiledGraph>(std::move(*compiled));
}

void BM_GraphRun(benchmark::State& state) {
    // Graph, store and context are made once and shared by the iterations; the execution, which is
    // moved into the runner, is made anew each time and sets the run back to START with the value
    // 0.
    auto graph = looping_graph();
    auto store = std::make_shared<fw::agent::checkpoint::InMemoryCheckpointStore>();
    auto context = std::make_shared<fw::agent::RunContext>("bench-run", nullptr, fw::agent::MessageSession());
    asio::io_context io;
    for (auto _ : state) {
        fw::agent::AgentExecution execution;
        execution.task_id = "bench";
        execution.graph_state.next_node_name = "__START__";
        execution.graph_state.next_node_input = GraphValue(0);
        fw::agent::AgentRunner runner(graph, store, std::move(execution), context, nullptr, corvo::base::CancellationToken());
        // Starts as false, so a run whose completion handler is not called also counts as failed.
        // The handler writes to it by reference, which works because io.run() returns before ok
        // goes out of scope.
        bool ok = false;
        asio::co_spawn(io, runner.run(), [&](std::exception_ptr e, std::expected<void, fw::core::AgentError> r) {
            ok = !e && r.has_value();
        });
        // An io_context that has run out of work stays stopped, and run() would then return at
        // once. Without the restart the second iteration would do nothing and be reported as
        // failed.
        io.restart();
        io.run();
        // The end value must be 499: it shows that the loop was walked in full and not cut short,
        // which would make the step look cheaper.
        if (!ok || runner.execution().graph_state.next_node_input != GraphValue(loops)) state.SkipWithError("run failed");
    }
    state.counters["steps"] = static_cast<double>(steps_per_run);
    // Rate and invert together give the time per step: 1,000 iterations of 1,001 steps in 2.002
    // seconds are 500,000 steps a second, shown as 2 microseconds.
    state.counters["per_step"] = benchmark::Counter(static_cast<double>(steps_per_run) * state.iterations(),
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_GraphRun)->Unit(benchmark::kMicrosecond);

// The same work without the framework: a function call per step.
[[gnu::noinline]] GraphValue work_step(const GraphValue& v) { return GraphValue(v.as_int64() + 1); }

void BM_BareFunctionCalls(benchmark::State& state) {
    for (auto _ : state) {
        GraphValue v(0);
        // One call for each of the 1,001 steps, router visits and START and END included, so the
        // value ends at 1,001 here and not at 499. The callee is noinline, which keeps the calls
        // from being folded into the loop.
        for (std::int64_t i = 0; i < steps_per_run; ++i) v = work_step(v);
        benchmark::DoNotOptimize(v);
    }
    state.counters["per_step"] = benchmark::Counter(static_cast<double>(steps_per_run) * state.iterations(),
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_BareFunctionCalls)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    return bench_table::run(argc, argv, [](const bench_table::TimeCollector& t) {
        // The row has no target, so its last column shows "-"; the ratio is there to be read, not
        // judged.
        return std::vector{bench_table::beside("graph run of about 1,000 steps, in-memory checkpoints",
                                               t.us("BM_GraphRun"), t.us("BM_BareFunctionCalls"), "us",
                                               "(bare function calls)", bench_table::no_target(), 1)};
    });
}
