// Rendering a prompt node tree within a budget: 5,000 text nodes over 500 priority levels,
// rendered by `render_prompt_tree` (binary search over the levels, then one render), beside one
// counting pass over the same fresh tree. Target: within (log2 levels + 2)x of the counting pass.
//
//   corvo_prompt_render_bench [Google Benchmark options]

#include "domain/prompt/local_token_counter.hpp"
#include "domain/prompt/render.hpp"

#include "figure_table.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <string>

namespace {

using namespace corvo::prompt;

constexpr int levels = 500;
constexpr int per_level = 10;

NodePtr make_tree() {
    auto root = new_scope_node(100000, std::nullopt, "root");
    auto group = new_group_node("group", root);
    for (int i = 0; i < levels; ++i) {
        auto scope = new_scope_node(std::nullopt, -(i + 1), "scope-" + std::to_string(i), group);
        auto lines = new_group_node("lines", scope);
        for (int j = 0; j < per_level; ++j)
            new_text_node("line " + std::to_string(j) + " of block " + std::to_string(i) + ": some prompt text\n",
                          "__line-" + std::to_string(j), std::nullopt, lines);
    }
    return root;
}

// Half of the whole tree's count, so the search runs its full depth.
std::int64_t half_budget() {
    LocalTokenCounter counter;
    auto tree = make_tree();
    return static_cast<std::int64_t>(*count_token_with_priority(tree, counter, INT32_MIN) / 2);
}

template <class Work>
double timed(benchmark::State& state, Work work) {
    double total = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto tree = make_tree();
        state.ResumeTiming();
        auto start = std::chrono::steady_clock::now();
        work(tree);
        total += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
        state.PauseTiming();
        tree.reset();
        state.ResumeTiming();
    }
    return total / static_cast<double>(state.iterations());
}

double render_us = 0, count_us = 0;

void BM_RenderPromptTree(benchmark::State& state) {
    LocalTokenCounter counter;
    const auto budget = half_budget();
    render_us = timed(state, [&](const NodePtr& tree) {
        auto out = render_prompt_tree(tree, counter, budget);
        benchmark::DoNotOptimize(out);
    });
}
BENCHMARK(BM_RenderPromptTree)->Unit(benchmark::kMicrosecond);

void BM_OneCountingPass(benchmark::State& state) {
    LocalTokenCounter counter;
    count_us = timed(state, [&](const NodePtr& tree) {
        auto total = count_token_with_priority(tree, counter, INT32_MIN);
        benchmark::DoNotOptimize(total);
    });
}
BENCHMARK(BM_OneCountingPass)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const double target = std::log2(static_cast<double>(levels)) + 2;
    bench_table::print({bench_table::beside("render_prompt_tree, 5000 nodes / 500 levels", render_us, count_us, "us",
                                            "(one count)", bench_table::ratio_at_most(target), 1)});
    return 0;
}
