// What the tool layer adds to one tool call: the tool's work called directly with its typed
// record, beside the same work reached through the tool box with JSON arguments (decode, run,
// format, the four JSON views of the response) and through an agent's definitions map.
//
//   corvo_tool_box_bench [Google Benchmark options]

#include "domain/records/agent_v3/tools/tool_params.hpp"
#include "framework/tool/tool_box.hpp"
#include "framework/tool/typed_tool.hpp"

#include "figure_table.hpp"

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace {

namespace bj = boost::json;
using namespace corvo::framework::tool;
using corvo::agent_v3::tools::EditParams;

// Result record shared by the bare function and the tool, so both roads produce the same data.
struct EditSummary {
    std::string file_path;
    std::uint64_t replaced = 0;
};
CORVO_JSON_RECORD(EditSummary, (), (file_path, replaced))

// The tool's own work, as a plain function.
[[gnu::noinline]] ToolcallResult<EditSummary> summarise(const EditParams& params) {
    // noinline keeps this a real call in the bare bench; inlined there, the work could be folded
    // into the loop and the two roads would no longer run the same code.
    ToolcallResult<EditSummary> out;
    out.data.file_path = params.file_path;
    // No file is touched. The number comes from the arguments, so the result depends on them: the
    // bench's old_string has 10 characters and replace_all is false, which gives 10.
    out.data.replaced = params.old_string.size() + (params.replace_all ? 1 : 0);
    return out;
}

// Wraps summarise with as little as possible, so that what the box rows show beyond the bare call
// is the tool layer and the coroutines.
class EditTool final : public TypedTool<EditParams, ToolcallResult<EditSummary>> {
public:
    // The benches below ask for the tool by this exact string.
    std::string name() const override { return "Edit"; }
    std::string description() const override { return "edits a file"; }
    bj::value parameters() const override { return bj::object{{"type", "object"}}; }
    boost::asio::awaitable<std::expected<ToolcallResult<EditSummary>, ToolError>> call(
        ToolContext, std::optional<EditParams> params) const override {
        // There is nothing to wait for, so the coroutine finishes without suspending on its own
        // account.
        co_return summarise(*params);
    }
    boost::asio::awaitable<std::expected<bj::value, std::string>> format_result(
        ToolContext, std::optional<EditParams>, ToolcallResult<EditSummary> out) const override {
        co_return bj::value("Edited " + out.data.file_path);
    }
};

// Must hold the same four values as params in BM_BareFunctionCall, or the rows compare different
// work. Built once, before main, so its construction is in no figure.
const bj::value arguments = bj::object{
    {"file_path", "src/main.cpp"}, {"old_string", "int x = 1;"}, {"new_string", "int x = 2;"}, {"replace_all", false}};

void BM_BareFunctionCall(benchmark::State& state) {
    const EditParams params{"src/main.cpp", "int x = 1;", "int x = 2;", false};
    for (auto _ : state) {
        auto out = summarise(params);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_BareFunctionCall);

// The loop sits inside the coroutine, so starting it and running the io_context are paid once per
// run and not once per call. state and box are references into the caller's frame, which stays
// alive because the caller waits in io.run().
boost::asio::awaitable<void> box_calls(benchmark::State& state, const ToolBox& box) {
    for (auto _ : state) {
        ToolResult response = co_await box.call("Edit", ToolContext{}, arguments);
        benchmark::DoNotOptimize(response);
    }
}

void BM_ToolBoxCallWithJsonArguments(benchmark::State& state) {
    ToolBox box;
    (void)box.add_tool(make_tool<EditTool>());
    boost::asio::io_context io;
    boost::asio::co_spawn(io, box_calls(state, box), boost::asio::detached);
    // Returns once the coroutine has ended, as nothing else is queued. It all runs on the
    // benchmark's own thread, whose CPU time the library measures.
    io.run();
}
BENCHMARK(BM_ToolBoxCallWithJsonArguments);

boost::asio::awaitable<void> agent_calls(benchmark::State& state, std::shared_ptr<const ToolBox> box) {
    // The tools are listed once, before the loop, so the row shows the cost of a call through a
    // ready map and not of making the map.
    auto listed = co_await box->call_tool_box(ToolContext{});
    const auto definitions = std::make_shared<const DefinitionsMap>(std::move(*listed));
    for (auto _ : state) {
        // call_tool consumes its input, so each pass needs a new one, and the copy of the JSON
        // arguments is part of the measured time.
        ToolCallInput input;
        input.arguments = arguments;
        auto response = co_await call_tool(definitions, box, 1, "Edit", std::move(input));
        benchmark::DoNotOptimize(response);
    }
}

void BM_AgentCallToolThroughDefinitions(benchmark::State& state) {
    auto box = std::make_shared<ToolBox>();
    (void)box->add_tool(make_tool<EditTool>());
    boost::asio::io_context io;
    boost::asio::co_spawn(io, agent_calls(state, box), boost::asio::detached);
    io.run();
}
BENCHMARK(BM_AgentCallToolThroughDefinitions);

}  // namespace

int main(int argc, char** argv) {
    return bench_table::run(argc, argv, [](const bench_table::TimeCollector& t) {
        // A bare call does almost nothing, so read the rows as time added per call; the ratio to
        // this figure will be large.
        const double bare = t.us("BM_BareFunctionCall");
        return std::vector{
            bench_table::beside("tool call through the tool box, JSON arguments", t.us("BM_ToolBoxCallWithJsonArguments"),
                                bare, "us", "(bare call)", bench_table::no_target(), 3),
            bench_table::beside("tool call through an agent's definitions", t.us("BM_AgentCallToolThroughDefinitions"),
                                bare, "us", "(bare call)", bench_table::no_target(), 3)};
    });
}
