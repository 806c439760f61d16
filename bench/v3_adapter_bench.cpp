// A v3 tool behind the snake_case tool interface, each figure beside its reference of the same run:
// - a wrapped Grep `call` answering a 1 MB GrepResult beside the tool's own `call` and one encode
//   of its result (within 1.5x);
// - the wrapper's `format_result` of that result beside one encode and one decode of the envelope
//   (within 3x); the tool's own formatter answers a short text, so the figure is the wrapper's;
// - 2,000 growing snapshots of a 100 KB Write through `lifecycle_on_generating` into a
//   `call_stream` that drains them, beside decoding the snapshots alone (within 2x).
//
//   corvo_v3_adapter_bench [Google Benchmark options]

#include "figure_table.hpp"

#include "domain/records/agent_v3/tools/tool_params.hpp"
#include "domain/records/agent_v3/tools/tool_results.hpp"
#include "domain/toolcall/toolcall_context.hpp"
#include "domain/toolcall/toolcall_entity.hpp"
#include "domain/toolcall/v3_adapter/v3_tool_adapter.hpp"

#include "corvo/base/log.hpp"
#include "corvo/base/runtime.hpp"

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include <map>
#include <string>
#include <vector>

namespace {

using namespace corvo;
namespace bj = boost::json;
namespace ft = framework::tool;
using agent_v3::tools::GrepParams;
using agent_v3::tools::GrepResult;
using agent_v3::tools::SearchResultMatches;
using agent_v3::tools::WriteParams;
using GrepOutput = ft::ToolcallResult<GrepResult>;
using WriteOutput = ft::ToolcallResult<agent_v3::tools::WriteResult>;

// The result is built once, on first use, and then shared by reference, so both sides of a
// comparison work on identical data. 400 files of 25 lines each give 10,000 lines, with line
// numbers 0, 7, 14 up to 168 in each file.
const GrepOutput& grep_output() {
    static const GrepOutput out = [] {
        GrepOutput e;
        for (int file = 0; file < 400; ++file) {
            SearchResultMatches m;
            m.file_path = "/workspace/src/module_" + std::to_string(file) + "/source_file.cpp";
            for (int line = 0; line < 25; ++line)
                m.lines.push_back({static_cast<std::uint64_t>(line * 7),
                                   "auto value = compute(input, " + std::to_string(line) +
                                       ");  // a matching line of typical length"});
            e.data.results.push_back(std::move(m));
        }
        // The totals are written by hand and not derived from the loops, so they must change with
        // them: 400 files times 25 lines is the 10,000 given for lines and occurrences.
        e.data.content = std::string(20000, 'c');
        e.data.match_lines = 10000;
        e.data.match_files = 400;
        e.data.match_occurrences = 10000;
        return e;
    }();
    return out;
}

// A Grep whose search is already done: it answers a copy of the 1 MB result.
class AnsweredGrep final : public ft::TypedTool<GrepParams, GrepOutput> {
public:
    std::string name() const override { return "Grep"; }
    std::string description() const override { return "searches"; }
    bj::value parameters() const override { return bj::object{{"type", "object"}}; }
    boost::asio::awaitable<std::expected<GrepOutput, ft::ToolError>> call(ft::ToolContext,
                                                                          std::optional<GrepParams>) const override {
        // `grep_output()` is a const reference, so this copies the whole result. The wrapped and
        // the plain benchmark both pay for that copy, which keeps it out of the difference between
        // them.
        co_return grep_output();
    }
    boost::asio::awaitable<std::expected<bj::value, std::string>> format_result(ft::ToolContext,
                                                                                 std::optional<GrepParams>,
                                                                                 GrepOutput output) const override {
        // The answer is the short string "10000 matches", whatever the size of `output`, so next
        // to nothing of the measured time is spent in this formatter itself.
        co_return bj::value(bj::string(std::to_string(output.data.match_lines) + " matches"));
    }
};

// A Write whose stream only takes each record.
class DrainingWrite final : public ft::TypedTool<WriteParams, WriteOutput> {
public:
    std::string name() const override { return "Write"; }
    std::string description() const override { return "writes"; }
    bj::value parameters() const override { return bj::object{{"type", "object"}}; }
    boost::asio::awaitable<std::expected<WriteOutput, ft::ToolError>> call(ft::ToolContext,
                                                                           std::optional<WriteParams>) const override {
        co_return WriteOutput{};
    }
    // The loop pulls one record at a time and ends when `next()` gives an empty optional, which
    // marks the end of the stream. A tool that returned earlier would leave snapshots untaken and
    // the benchmark would no longer measure a full drain.
    boost::asio::awaitable<std::expected<void, ft::ToolError>> call_stream(
        ft::ToolContext, ft::ParamStream<WriteParams> params) const override {
        for (;;) {
            std::optional<WriteParams> next = co_await params.next();
            if (!next) break;
            // Reading the size through `DoNotOptimize` keeps each record in use, so the compiler
            // can't drop the work as dead.
            benchmark::DoNotOptimize(next->content.size());
        }
        co_return std::expected<void, ft::ToolError>{};
    }
};

// Session and message ids are the same for all contexts, so `call_id` is what tells one call from
// another. The entity starts in the running status with its remaining text fields empty.
toolcall::SharedToolcallContext context_of(const std::string& call_id, const std::string& name) {
    auto entity = std::make_shared<const toolcall::ToolcallEntity>(
        toolcall::new_toolcall_entity(call_id, name, toolcall::ToolcallStatus::running, "", "", "", ""));
    auto agent = std::make_shared<toolcall::AgentInfo>();
    agent->chat_session_id = "s1";
    agent->message_id = "m1";
    return toolcall::build_toolcall_context(entity, std::make_shared<chat::AgentContext>(), nullptr, nullptr, agent,
                                            nullptr, nullptr, 0);
}

// Sets just the name and the tool code; the other fields of the definition keep their defaults.
toolcall::ToolDefinition definition_named(std::string name, toolcall::ToolName code) {
    toolcall::ToolDefinition d;
    d.name = std::move(name);
    d.tool = code;
    return d;
}

// Starts the coroutine on the task runtime and blocks the calling thread until it ends, rethrowing
// what it throws. Because of that wait, the lambdas below may capture locals by reference.
// `co_spawn` keeps the moved-in lambda alive while its coroutine runs, so the captures stay valid
// too. Don't call this from a runtime thread: it could block the very thread the coroutine needs.
template <class F>
auto on_runtime(F f) {
    return boost::asio::co_spawn(base::task_runtime().executor(), std::move(f), boost::asio::use_future).get();
}

const bj::value grep_arguments = bj::object{{"pattern", "compute"}, {"path", "/workspace"}};

// The wrapper and the context are made before the loop, so the time covers the call alone and not
// the set-up.
void BM_WrappedGrepCall(benchmark::State& state) {
    auto wrapper = toolcall::v3_adapter::make_v3_tool_adapter<AnsweredGrep>(
        definition_named("Grep", toolcall::ToolName::Grep), std::make_shared<const AnsweredGrep>(), nullptr);
    auto context = context_of("g1", "Grep");
    for (auto _ : state) {
        auto answer = on_runtime([&]() -> boost::asio::awaitable<std::size_t> {
            auto out = co_await wrapper->call(context, std::string(), grep_arguments);
            // The size of the answered object is handed back so that the result is observably
            // used; a failed call counts as 0.
            co_return out ? out->as_object().size() : 0;
        });
        benchmark::DoNotOptimize(answer);
    }
}

// The reference goes through `on_runtime` as well, so the hop to the runtime and back is part of
// both times and doesn't count against the wrapper. Default parameters are enough here, since
// `AnsweredGrep` ignores them.
void BM_GrepCallAndEncode(benchmark::State& state) {
    const AnsweredGrep tool;
    for (auto _ : state) {
        auto answer = on_runtime([&]() -> boost::asio::awaitable<std::size_t> {
            ft::ToolContext input;
            std::optional<GrepParams> params = GrepParams();
            auto out = co_await tool.call(std::move(input), std::move(params));
            // `*out` is read without a check because `AnsweredGrep::call` has no path that returns
            // an error.
            bj::value encoded = json::encode(*out);
            co_return encoded.as_object().size();
        });
        benchmark::DoNotOptimize(answer);
    }
}

// Turns the typed result into the untyped `ToolcallResult` that the wrapper's `format_result`
// takes, by encoding it to JSON and reading it back as the other type.
toolcall::ToolcallResult plain_result() {
    auto read = json::from_value<toolcall::ToolcallResult>(json::encode(grep_output()));
    return std::move(*read);
}

void BM_WrappedFormatResult(benchmark::State& state) {
    auto wrapper = toolcall::v3_adapter::make_v3_tool_adapter<AnsweredGrep>(
        definition_named("Grep", toolcall::ToolName::Grep), std::make_shared<const AnsweredGrep>(), nullptr);
    auto context = context_of("g1", "Grep");
    const toolcall::ToolcallResult source = plain_result();
    for (auto _ : state) {
        // `format_result` is given the result by move, so each iteration needs a fresh one.
        // Copying about 1 MB would distort the figure, hence the pause around the copy.
        state.PauseTiming();
        toolcall::ToolcallResult result = source;
        state.ResumeTiming();
        auto text = on_runtime([&]() -> boost::asio::awaitable<std::string> {
            co_return co_await wrapper->format_result(context, grep_arguments, std::move(result));
        });
        benchmark::DoNotOptimize(text);
    }
}

// Runs directly on the benchmark thread, without `on_runtime`; the hop to the runtime is therefore
// counted on the wrapped side of this pair alone.
void BM_EnvelopeEncodeAndDecode(benchmark::State& state) {
    const GrepOutput& typed = grep_output();
    for (auto _ : state) {
        bj::value encoded = json::encode(typed);
        auto read = json::from_value<GrepOutput>(encoded);
        benchmark::DoNotOptimize(read);
    }
}

// With 100,000 bytes of content, 2,000 snapshots grow by exactly 50 bytes each: k = 1 holds 50
// bytes, k = 2 holds 100 and k = 2000 holds the whole text.
constexpr int snapshot_count = 2000;

// {"file_path": ..., "content": the first k/2000 of 100 KB}, for k = 1 .. 2000.
const std::vector<bj::value>& snapshots() {
    // Each snapshot owns its own copy of the prefix, so the set takes about 100 MB (50 bytes times
    // 1 + 2 + ... + 2000) and lives until the program ends. Raising the count or the size raises
    // memory use accordingly.
    static const std::vector<bj::value> all = [] {
        std::string content;
        while (content.size() < 100'000) content += "line " + std::to_string(content.size()) + " of the file\n";
        // The loop above overshoots by part of a line; cutting to exactly 100,000 keeps the steps
        // even.
        content.resize(100'000);
        std::vector<bj::value> out;
        for (int k = 1; k <= snapshot_count; ++k)
            out.push_back(bj::object{{"file_path", "/workspace/src/file.txt"},
                                     {"content", content.substr(0, content.size() * k / snapshot_count)}});
        return out;
    }();
    return all;
}

void BM_WrappedWriteSnapshots(benchmark::State& state) {
    auto wrapper = toolcall::v3_adapter::make_v3_tool_adapter<DrainingWrite>(
        definition_named("Write", toolcall::ToolName::Write), std::make_shared<const DrainingWrite>(), nullptr, true);
    // Fetched before the loop, so that building the snapshots isn't timed.
    const auto& all = snapshots();
    int round = 0;
    for (auto _ : state) {
        // Each round gets its own call id, w1, w2 and so on, so no two rounds of a run share one.
        auto context = context_of("w" + std::to_string(++round), "Write");
        // The snapshots are awaited one after the other, in growing order, and
        // `lifecycle_on_generated` comes last with the complete arguments. That makes 2,001 calls
        // into the wrapper for one round.
        on_runtime([&]() -> boost::asio::awaitable<void> {
            for (const auto& snapshot : all) (void)co_await wrapper->lifecycle_on_generating(context, snapshot, nullptr);
            (void)co_await wrapper->lifecycle_on_generated(context, all.back(), nullptr);
        });
    }
}

void BM_DecodeSnapshots(benchmark::State& state) {
    const auto& all = snapshots();
    for (auto _ : state) {
        for (const auto& snapshot : all) {
            auto read = ft::decode_params<WriteParams>(snapshot);
            benchmark::DoNotOptimize(read);
        }
        // Decodes the last snapshot a second time to match the closing `lifecycle_on_generated`,
        // so both sides see 2,001 values.
        auto last = ft::decode_params<WriteParams>(all.back());
        benchmark::DoNotOptimize(last);
    }
}

// `UseRealTime` matters because the wrapped work runs on a runtime thread, while the benchmark
// thread just waits and uses hardly any CPU time. It also adds "/real_time" to the reported names,
// which `figure` relies on.
BENCHMARK(BM_GrepCallAndEncode)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WrappedGrepCall)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EnvelopeEncodeAndDecode)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WrappedFormatResult)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DecodeSnapshots)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WrappedWriteSnapshots)->Unit(benchmark::kMillisecond)->UseRealTime();

// Looks both times up under the reported name, for example "BM_WrappedGrepCall/real_time". A
// benchmark registered without `UseRealTime` would not be found under that key. The measured name
// comes first and the reference second; swapping them would turn the ratio round.
bench_table::Figure figure(bench_table::TimeCollector& reporter, std::string name, const char* measured,
                          const char* reference, double within) {
    return bench_table::beside(std::move(name), reporter.per_iteration[std::string(measured) + "/real_time"],
                               reporter.per_iteration[std::string(reference) + "/real_time"], "ms", "",
                               bench_table::ratio_at_most(within));
}

}  // namespace

int main(int argc, char** argv) {
    // Logging is switched off before anything runs, so that log output doesn't enter the times.
    base::logger().set_level(spdlog::level::off);
    benchmark::Initialize(&argc, argv);
    bench_table::TimeCollector reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // The figures read what the reporter has collected, so this must follow the run. A filter
    // option that leaves out one benchmark of a pair leaves its figure without that time.
    bench_table::print({figure(reporter, "wrapped Grep call, 1 MB result", "BM_WrappedGrepCall",
                               "BM_GrepCallAndEncode", 1.5),
                        figure(reporter, "wrapped format_result, 1 MB result", "BM_WrappedFormatResult",
                               "BM_EnvelopeEncodeAndDecode", 3),
                        figure(reporter, "2,000 Write snapshots (100 KB) into call_stream",
                               "BM_WrappedWriteSnapshots", "BM_DecodeSnapshots", 2)});
    benchmark::Shutdown();
}
