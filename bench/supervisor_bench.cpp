// The v3 supervisor's cost per model turn: a 100-turn run of the dev_main supervisor graph on the
// framework's runner, in-memory checkpoints after every step, a scripted planning step (one plain
// tool call per turn, "finish" at the end) and a scripted tool call, beside the same number of
// bare graph steps per turn (trivial nodes and routers, the same graph state) on the same runner.

#include "figure_table.hpp"

#include "domain/agent_v3/agents/supervisor/graph/state_access.hpp"
#include "domain/agent_v3/agents/supervisor/graph/supervisor_graph.hpp"
#include "domain/agent_v3/agents/supervisor/graph/supervisor_run_settings.hpp"
#include "domain/agent_v3/types/run_task_config.hpp"
#include "domain/ckg/ckg_service.hpp"
#include "framework/agent/runner.hpp"
#include "framework/graph/route_builder.hpp"

#include "corvo/base/log.hpp"

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdio>
#include <cstdint>
#include <memory>

namespace {

namespace asio = boost::asio;
namespace fw = corvo::framework;
namespace sup = corvo::agent_v3::supervisor;
namespace v3 = corvo::agent_v3;
using fw::graph::GraphValue;
using fw::graph::NoValue;
using fw::graph::Outcome;

constexpr int turns_per_run = 100;
// planning, should_call_agent, dispatch, dispatch_toolcall, tool call, call_tool, dispatch, dispatch_toolcall
constexpr int steps_per_turn = 8;

template <class I, class O, class F>
class Step final : public fw::graph::Handler<I, O> {
public:
    explicit Step(F f) : f_(std::move(f)) {}
    std::string_view name() const override { return "bench::Step"; }
    asio::awaitable<Outcome<O>> handle(I input, fw::graph::SharedRunContext, fw::agent::AgentExecution& e) const override {
        co_return f_(std::move(input), e);
    }

private:
    F f_;
};

template <class I, class O, class F>
std::shared_ptr<const fw::graph::Handler<I, O>> step(F f) {
    return std::make_shared<Step<I, O, F>>(std::move(f));
}

fw::ToolCall tool_call(std::string name, int turn) {
    fw::ToolCall c;
    c.id = "call_" + std::to_string(turn);
    c.function.name = std::move(name);
    c.function.arguments = boost::json::object{{"file_path", "src/main.cpp"}, {"turn", turn}};
    return c;
}

std::shared_ptr<const fw::graph::CompiledGraph> supervisor_graph() {
    sup::SupervisorNodes nodes = sup::default_supervisor_nodes();
    nodes.planning = step<NoValue, v3::PlanningResult>([](NoValue, fw::agent::AgentExecution& e) {
        const int turn = static_cast<int>(e.run_state.turns++);
        fw::ToolCall c = tool_call(turn + 1 < turns_per_run ? "Read" : "finish", turn);
        sup::update_user_state(e.run_state, [&](v3::UserState& s) {
            s.pending_tool_call = {c};
            s.pending_generation = "reading the file";
        });
        v3::CallTool reported;
        reported.tool_calls = {std::move(c)};
        return Outcome<v3::PlanningResult>(v3::planning_result::CallTool{std::move(reported)});
    });
    nodes.call_tool = step<v3::CallTool, v3::ToolCallHandlerResult>([](v3::CallTool c, fw::agent::AgentExecution&) {
        return Outcome<v3::ToolCallHandlerResult>(v3::tool_call_handler_result::RePlan{std::move(c)});
    });
    auto graph = sup::build_supervisor_graph(corvo::agent_v3::workflow::AgentRole::dev_main, nullptr, std::move(nodes));
    if (!graph) std::abort();
    return *graph;
}

// Four trivial nodes, each followed by a router, looped `turns_per_run` times.
class Count final : public fw::graph::Handler<GraphValue, GraphValue> {
public:
    explicit Count(std::string name, bool counts) : name_(std::move(name)), counts_(counts) {}
    std::string_view name() const override { return name_; }
    asio::awaitable<Outcome<GraphValue>> handle(GraphValue v, fw::graph::SharedRunContext,
                                                fw::agent::AgentExecution&) const override {
        co_return counts_ ? GraphValue(v.as_int64() + 1) : v;
    }

private:
    std::string name_;
    bool counts_;
};

std::shared_ptr<const fw::graph::CompiledGraph> bare_graph() {
    fw::graph::StateGraph graph;
    std::vector<fw::graph::NodeHandle> nodes;
    for (int i = 0; i < 4; ++i) nodes.push_back(*graph.add_node(Count("bench::Node" + std::to_string(i), i == 0)));
    auto end = graph.add_node(Count("bench::End", false));
    auto begin = graph.add_node(Count("bench::Begin", false));
    if (!graph.add_edge(*begin, nodes[0])) std::abort();
    for (int i = 0; i < 4; ++i) {
        fw::graph::RouteBuilder<GraphValue> r(graph, "route" + std::to_string(i));
        r.set_source(nodes[i]);
        if (i == 3)
            r.add_route([](const fw::agent::AgentExecution&, const GraphValue& v) -> std::optional<GraphValue> {
                 if (v.as_int64() < turns_per_run) return v;
                 return std::nullopt;
             }, nodes[0]).set_default(*end);
        else
            r.add_route([](const fw::agent::AgentExecution&, const GraphValue& v) -> std::optional<GraphValue> { return v; },
                        nodes[i + 1]).set_default(*end);
        if (!std::move(r).add_router()) std::abort();
    }
    auto compiled = fw::graph::compile(std::move(graph));
    if (!compiled) std::abort();
    return std::make_shared<const fw::graph::CompiledGraph>(std::move(*compiled));
}

std::shared_ptr<fw::agent::RunContext> context() {
    auto registry = std::make_shared<fw::TypeRegistry>();
    registry->set_global(sup::SupervisorRunSettings{});
    registry->set_global<std::shared_ptr<corvo::ckg::CKGService>>(std::make_shared<corvo::ckg::CKGService>());
    registry->set_global(v3::V2RunTaskConfig{});
    auto c = std::make_shared<fw::agent::RunContext>("bench-run", nullptr, fw::agent::MessageSession("s", "m", "u"));
    c->set_registry(std::move(registry));
    return c;
}

// Runs one execution of `graph`; false when it failed.
bool run_once(asio::io_context& io, const std::shared_ptr<const fw::graph::CompiledGraph>& graph,
              const std::shared_ptr<fw::agent::checkpoint::InMemoryCheckpointStore>& store,
              const std::shared_ptr<fw::agent::RunContext>& ctx, GraphValue input) {
    fw::agent::AgentExecution execution;
    execution.task_id = "bench";
    execution.graph_state.next_node_name = "__START__";
    execution.graph_state.next_node_input = std::move(input);
    execution.run_state.state = fw::DynData::of(v3::UserState{});
    fw::agent::AgentRunner runner(graph, store, std::move(execution), ctx, nullptr, corvo::base::CancellationToken());
    bool ok = false;
    asio::co_spawn(io, runner.run(), [&](std::exception_ptr e, std::expected<void, fw::core::AgentError> r) {
        ok = !e && r.has_value();
    });
    io.restart();
    io.run();
    return ok && !runner.execution().run_state.error;
}

double since_us(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
}

double supervisor_turn_us = 0, bare_turn_us = 0;

void BM_SupervisorRun(benchmark::State& state) {
    auto graph = supervisor_graph();
    auto store = std::make_shared<fw::agent::checkpoint::InMemoryCheckpointStore>();
    auto ctx = context();
    asio::io_context io;
    double total = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        if (!run_once(io, graph, store, ctx, GraphValue(nullptr))) state.SkipWithError("supervisor run failed");
        total += since_us(start);
    }
    supervisor_turn_us = total / double(state.iterations()) / turns_per_run;
    state.counters["per_turn_us"] = supervisor_turn_us;
}
BENCHMARK(BM_SupervisorRun)->Unit(benchmark::kMicrosecond);

void BM_BareGraphSteps(benchmark::State& state) {
    auto graph = bare_graph();
    auto store = std::make_shared<fw::agent::checkpoint::InMemoryCheckpointStore>();
    auto ctx = context();
    asio::io_context io;
    double total = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        if (!run_once(io, graph, store, ctx, GraphValue(0))) state.SkipWithError("bare run failed");
        total += since_us(start);
    }
    bare_turn_us = total / double(state.iterations()) / turns_per_run;
    state.counters["per_turn_us"] = bare_turn_us;
}
BENCHMARK(BM_BareGraphSteps)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    corvo::base::logger().set_level(spdlog::level::off);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    bench_table::print({bench_table::beside("one supervisor turn of a 100-turn run (8 steps, in-memory checkpoints)",
                                            supervisor_turn_us, bare_turn_us, "us", "(8 bare graph steps)",
                                            bench_table::ratio_below(3), 1)});
    std::fflush(stdout);
    return 0;
}
