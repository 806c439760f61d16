// The single commands of a 40-command bash line (lists, pipelines, a subshell, a nested bash -c)
// beside the bare tree-sitter parse of the same line.
//
//   corvo_shell_extract_bench [Google Benchmark options]

#include "domain/toolcall/extract_shell_cmds/extract_shell_cmds.hpp"

#include "figure_table.hpp"

#include <tree_sitter/api.h>

#include <benchmark/benchmark.h>

#include <string>

// The grammar is a C library whose entry point is not declared by the tree-sitter runtime header;
// C linkage keeps the name unmangled so that the linker finds it.
extern "C" const TSLanguage* tree_sitter_bash();

namespace {

const std::string& line() {
    static const std::string text = [] {
        std::string s;
        // Pass 3 appends "FOO=3 make -C dir3 2>&1 | tail -13 ; (cd out3 && ls -la)", which holds
        // four commands: make, tail, cd and ls. Nine passes give 36.
        for (int i = 0; i < 9; ++i) {
            if (i) s += " && ";
            s += "FOO=" + std::to_string(i) + " make -C dir" + std::to_string(i) + " 2>&1 | tail -" +
                 std::to_string(10 + i) + " ; (cd out" + std::to_string(i) + " && ls -la)";
        }
        // Adds the last four: git status and git diff from inside the quotes, echo and true. The
        // total of 40 counts the two nested commands and not the bash -c around them, so a change
        // to this text must keep the check in BM_ExtractShellCmds in step.
        s += " && bash -c 'git status && git diff --stat' && echo done; true";
        return s;
    }();
    return text;
}

void BM_ExtractShellCmds(benchmark::State& state) {
    for (auto _ : state) {
        auto commands = corvo::toolcall::extract_shell_cmds(line(), corvo::toolcall::ShellKind::bash);
        benchmark::DoNotOptimize(commands);
        if (commands.size() != 40) state.SkipWithError("the line does not hold 40 commands");
    }
}
BENCHMARK(BM_ExtractShellCmds)->Unit(benchmark::kMicrosecond);

// Reference: the runtime's parse of the outer line alone.
void BM_BareBashParse(benchmark::State& state) {
    for (auto _ : state) {
        // Parser and tree are created and freed in each pass, so the reference includes their
        // set-up cost and nothing accumulates over the run.
        TSParser* parser = ts_parser_new();
        ts_parser_set_language(parser, tree_sitter_bash());
        TSTree* tree = ts_parser_parse_string(parser, nullptr, line().data(), static_cast<std::uint32_t>(line().size()));
        benchmark::DoNotOptimize(tree);
        ts_tree_delete(tree);
        ts_parser_delete(parser);
    }
}
BENCHMARK(BM_BareBashParse)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    return bench_table::run(argc, argv, [](const bench_table::TimeCollector& reporter) {
        // Both benchmarks are registered in microseconds, which the "us" label of the row relies
        // on.
        auto extract = reporter.adjusted("BM_ExtractShellCmds");
        auto bare = reporter.adjusted("BM_BareBashParse");
        return std::vector{
            bench_table::beside("extract_shell_cmds, 40-command bash line", extract, bare, "us",
                "(bare tree-sitter parse)", bench_table::ratio_at_most(3), 1)};
    });
}
