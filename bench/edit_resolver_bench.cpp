// Resolving one SEARCH/REPLACE block against a 1 MB source file: a verbatim block beside
// std::string::find of the block; a block whose indentation and line ends differ from the file, and
// one that no method can place, beside splitting the file into lines.

#include "domain/apply/edit_blocks.hpp"

#include "edit_reference.hpp"
#include "figure_table.hpp"

#include "corvo/base/log.hpp"

#include <benchmark/benchmark.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

using corvo::apply::EditBlocks;
using corvo::apply::edit_resolver;

constexpr std::size_t file_size = 1 << 20;

// Generated C-like code: functions of a few statements, indented by `indent`, lines ended by `eol`.
std::string source(std::string_view indent, std::string_view eol) {
    std::string out;
    out.reserve(file_size + 256);
    for (std::size_t i = 0; out.size() < file_size; ++i) {
        std::string n = std::to_string(i);
        out += "int compute_" + n + "(int a, int b) {";
        out += eol;
        out += std::string(indent) + "int total_" + n + " = a * " + n + " + b;";
        out += eol;
        out += std::string(indent) + "if (total_" + n + " > limit) return clamp(total_" + n + ");";
        out += eol;
        out += std::string(indent) + "return total_" + n + ";";
        out += eol;
        out += "}";
        out += eol;
    }
    return out;
}

// The statements of function `n` as a model quotes them: two-space indentation, bare line feeds.
std::string quoted_function(std::size_t n) {
    std::string s = std::to_string(n);
    return "int compute_" + s + "(int a, int b) {\n  int total_" + s + " = a * " + s + " + b;\n  if (total_" + s +
           " > limit) return clamp(total_" + s + ");\n";
}

// The same statements as the file with four-space indentation holds them.
std::string as_in_file(std::string quoted) {
    for (std::size_t p = 0; (p = quoted.find("\n  ", p)) != std::string::npos; p += 5) quoted.replace(p, 3, "\n    ");
    return quoted;
}

std::size_t middle_function(const std::string& file) {
    // the function whose header sits nearest the middle of the file
    std::size_t at = file.find("int compute_", file.size() / 2);
    std::size_t start = at + 12;
    return std::stoul(file.substr(start, file.find('(', start) - start));
}

double verbatim_us = 0, find_us = 0, adapted_us = 0, unplaced_us = 0, split_us = 0;

using edit_reference::timed_us;

const corvo::chat::AgentContext context{};

void BM_FindBlock(benchmark::State& state) {
    const std::string file = source("    ", "\n");
    const std::string in_file = as_in_file(quoted_function(middle_function(file)));
    find_us = timed_us(state, [&] { benchmark::DoNotOptimize(file.find(in_file)); });
}

void BM_ResolveVerbatim(benchmark::State& state) {
    const std::string file = source("    ", "\n");
    EditBlocks blocks{{as_in_file(quoted_function(middle_function(file))), "// replaced\n"}};
    verbatim_us = timed_us(state, [&] {
        auto r = edit_resolver(context, blocks, file);
        if (!r) state.SkipWithError("the verbatim block was not placed");
        benchmark::DoNotOptimize(r);
    });
}

void BM_SplitLines(benchmark::State& state) {
    split_us = edit_reference::split_lines_us(state, source("        ", "\r\n"));
}

void BM_ResolveAdaptedIndentAndLineEnds(benchmark::State& state) {
    const std::string file = source("        ", "\r\n");
    EditBlocks blocks{{quoted_function(middle_function(file)), "// replaced\n"}};
    adapted_us = timed_us(state, [&] {
        auto r = edit_resolver(context, blocks, file);
        if (!r) state.SkipWithError("the adapted block was not placed");
        benchmark::DoNotOptimize(r);
    });
}

void BM_ResolveUnplaceable(benchmark::State& state) {
    const std::string file = source("        ", "\r\n");
    EditBlocks blocks{{"  struct widget_registry {\n    zebra quokka;\n  };\n", "// replaced\n"}};
    unplaced_us = timed_us(state, [&] {
        auto r = edit_resolver(context, blocks, file);
        if (r) state.SkipWithError("an unplaceable block was placed");
        benchmark::DoNotOptimize(r);
    });
}

BENCHMARK(BM_FindBlock)->Unit(benchmark::kMicrosecond)->MinTime(0.5);
BENCHMARK(BM_ResolveVerbatim)->Unit(benchmark::kMicrosecond)->MinTime(0.5);
BENCHMARK(BM_SplitLines)->Unit(benchmark::kMicrosecond)->MinTime(0.5);
BENCHMARK(BM_ResolveAdaptedIndentAndLineEnds)->Unit(benchmark::kMicrosecond)->MinTime(0.5);
BENCHMARK(BM_ResolveUnplaceable)->Unit(benchmark::kMicrosecond)->MinTime(0.5);

}  // namespace

int main(int argc, char** argv) {
    corvo::base::logger().set_level(spdlog::level::off);
    return bench_table::run(argc, argv, [](const bench_table::TimeCollector&) {
        using bench_table::beside, bench_table::ratio_at_most;
        return std::vector{beside("edit_resolver, verbatim block (1 MB file)", verbatim_us, find_us, "us", "(string find)",
                                  ratio_at_most(3), 1),
                           beside("edit_resolver, indentation and line ends differ (1 MB file)", adapted_us, split_us,
                                  "us", "(split into lines)", ratio_at_most(20), 1),
                           beside("edit_resolver, block no method places (1 MB file)", unplaced_us, split_us, "us",
                                  "(split into lines)", ratio_at_most(20), 1)};
    });
}
