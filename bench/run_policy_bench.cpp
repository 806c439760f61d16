// The tool run policy: one decision for a run_command call against a fake IDE, beside the red-list
// match it makes (target: within 5x); the pattern matcher over 100 subjects and 50 wildcard
// patterns, beside the same matching with RE2 patterns compiled beforehand (target: within 2x).
//
//   corvo_run_policy_bench [Google Benchmark options]

#include "domain/records/chat/agent_context.hpp"
#include "domain/run_policy/command_red_list.hpp"
#include "domain/run_policy/manual_confirm.hpp"
#include "domain/run_policy/policy_helpers.hpp"
#include "domain/run_policy/policy_sources.hpp"
#include "domain/toolcall/command_rules.hpp"

#include "corvo/base/log.hpp"

#include "figure_table.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <re2/re2.h>

#include <memory>
#include <string>
#include <vector>

namespace {

namespace rp = corvo::run_policy;
namespace bj = boost::json;

// Times two parts of the run policy, each next to a reference working on the same input.
// need_manual_confirm and the red-list matcher both get this script; match_command_patterns and a
// hand-written RE2 loop both get the strings of pattern_case. The decision coroutine reaches
// FakeIde through a ScopedPolicySources and not through an argument, and is driven to its end on a
// local io_context. main looks the times up by benchmark name and prints them in pairs.
const std::string script = "npm install && git status && make -j8 build";

// The IDE answers at once: commands always run under "v2", no dynamic configuration.
class FakeIde final : public rp::PolicySources {
public:
    // Like the other two coroutines of this class, it finishes without suspending, so no waiting
    // for an IDE enters the measured time.
    boost::asio::awaitable<rp::AutoRunConfigReply> auto_run_config(std::shared_ptr<const corvo::chat::AgentContext>) override {
        corvo::ide_command::ToolCommandResponse<rp::AutoRunConfig> r;
        r.data.ide.command_mode = rp::AutoRunMode::alwaysRun;
        r.data.run_mode_version = "v2";
        co_return r;
    }
    boost::asio::awaitable<rp::SandboxCliPathReply> sandbox_cli_path(std::shared_ptr<const corvo::chat::AgentContext>) override {
        // The response is default-built and no path is put into it.
        co_return corvo::ide_command::ToolCommandResponse<std::optional<std::string>>();
    }
    boost::asio::awaitable<rp::DynamicAutoRunReply> dynamic_auto_run(std::shared_ptr<const corvo::chat::AgentContext>) override {
        co_return std::optional<corvo::dynamic_config::DynamicAutoRunConfig>();
    }
    corvo::sandbox::SandboxHandle sandbox() override { return nullptr; }
    std::optional<std::string> sandbox_storage_path() override { return std::nullopt; }
    bool is_running_as_root() override { return false; }
    void report_sandbox_check(const corvo::chat::AgentContext&, std::string, std::optional<std::string>) override {}
};

void BM_NeedManualConfirm(benchmark::State& state) {
    // Must live as long as the loop: the fake is not passed to need_manual_confirm, which gets it
    // by way of this scope.
    rp::ScopedPolicySources scope(std::make_shared<FakeIde>());
    auto ctx = std::make_shared<const corvo::chat::AgentContext>();
    const bj::value params = {{"command", script}};
    boost::asio::io_context io;
    for (auto _ : state) {
        // The completion handler writes to this by reference, so it must outlive io.run(), which
        // returns after the handler has run.
        rp::ManualConfirmInfo info;
        boost::asio::co_spawn(io, rp::need_manual_confirm(params, std::nullopt, ctx, "call_bench", "run_command", false),
                              [&info](std::exception_ptr, rp::ManualConfirmInfo i) { info = std::move(i); });
        // run() leaves the context stopped once its work is done, and run() on a stopped context
        // returns at once. Without restart() the second iteration's coroutine would not be run; in
        // the first iteration the call changes nothing.
        io.restart();
        io.run();
        benchmark::DoNotOptimize(info);
    }
}

void BM_RedListMatch(benchmark::State& state) {
    // Built once before the loop, so the time is that of matching and not of building the list.
    const auto red = rp::default_red_list();
    for (auto _ : state) {
        auto hit = corvo::toolcall::match_command_rules(script, red, corvo::toolcall::ShellKind::bash);
        benchmark::DoNotOptimize(hit);
    }
}

struct PatternCase {
    std::vector<std::string> subjects, patterns;
};
const PatternCase& pattern_case() {
    static const PatternCase c = [] {
        PatternCase out;
        for (int i = 0; i < 50; ++i) out.patterns.push_back("tool" + std::to_string(i) + " **");
        // 7 and 50 share no factor, so j * 7 % 50 visits each of the 50 tools twice, in mixed
        // order: j = 3 gives "tool21 sub/arg3 --flag", whose pattern is "tool21 **". Since each
        // subject's tool has a pattern, a matcher has to go through all 100 subjects before it can
        // answer true.
        for (int j = 0; j < 100; ++j)
            out.subjects.push_back("tool" + std::to_string((j * 7) % 50) + " sub/arg" + std::to_string(j) + " --flag");
        return out;
    }();
    return c;
}

void BM_MatchCommandPatterns(benchmark::State& state) {
    const auto& c = pattern_case();
    for (auto _ : state) {
        bool all = rp::match_command_patterns(c.subjects, c.patterns);
        benchmark::DoNotOptimize(all);
    }
}

void BM_PrecompiledRe2(benchmark::State& state) {
    const auto& c = pattern_case();
    std::vector<std::unique_ptr<RE2>> compiled;
    // Compiled before the timed loop, and held by pointer because an RE2 object can be neither
    // copied nor moved when the vector grows.
    for (const auto& p : c.patterns) compiled.push_back(std::make_unique<RE2>(rp::wildcard_pattern_regex(p)));
    for (auto _ : state) {
        bool all = true;
        for (const auto& s : c.subjects) {
            bool covered = false;
            // Patterns are tried in order and the first hit ends the scan, so a tool21 subject
            // takes 22 tries when its own pattern is the one that matches. PartialMatch does not
            // anchor, so any anchors must be in the expression itself.
            for (const auto& re : compiled)
                if (RE2::PartialMatch(s, *re)) {
                    covered = true;
                    break;
                }
            // One subject without a matching pattern settles the answer as false, so the remaining
            // subjects are skipped.
            if (!covered) {
                all = false;
                break;
            }
        }
        benchmark::DoNotOptimize(all);
    }
}

BENCHMARK(BM_NeedManualConfirm)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RedListMatch)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MatchCommandPatterns)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PrecompiledRe2)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    // Set before the benchmarks run, so that writing log lines does not add to the times.
    corvo::base::logger().set_level(spdlog::level::off);
    benchmark::Initialize(&argc, argv);
    bench_table::TimeCollector reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    // Seconds become nanoseconds here and microseconds in the rows below: 0.000004 s is 4,000 ns
    // and is shown as 4 us. The name must equal that of the registered function.
    const double decision_ns = reporter.seconds("BM_NeedManualConfirm") * 1e9;
    const double red_ns = reporter.seconds("BM_RedListMatch") * 1e9;
    const double patterns_ns = reporter.seconds("BM_MatchCommandPatterns") * 1e9;
    const double re2_ns = reporter.seconds("BM_PrecompiledRe2") * 1e9;
    bench_table::print({bench_table::beside("need_manual_confirm, run_command, fake IDE", decision_ns / 1e3, red_ns / 1e3,
                                            "us", "(red-list match)", bench_table::ratio_at_most(5)),
                        bench_table::beside("match_command_patterns, 100 subjects x 50 wildcards", patterns_ns / 1e3,
                                            re2_ns / 1e3, "us", "(precompiled RE2)", bench_table::ratio_at_most(2))});
    // The status is 0 whether or not a ratio keeps within its bound.
    return 0;
}
