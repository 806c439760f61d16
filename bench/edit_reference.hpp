#pragma once
// What the programs that place edits in a large file time, and the reference they time it beside:
// splitting the file into lines.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace edit_reference {

// Microseconds per iteration of `f`, timed around the call alone; 0 when nothing ran.
template <class F>
double timed_us(benchmark::State& state, F&& f) {
    using Clock = std::chrono::steady_clock;
    double total = 0;
    std::int64_t n = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        f();
        total += std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
        ++n;
    }
    return n ? total / double(n) : 0;
}

// The reference: `file` split at its line feeds, in microseconds per iteration.
inline double split_lines_us(benchmark::State& state, const std::string& file) {
    return timed_us(state, [&] {
        std::vector<std::string> lines;
        std::string_view rest(file);
        for (auto nl = rest.find('\n'); nl != std::string_view::npos; nl = rest.find('\n')) {
            lines.emplace_back(rest.substr(0, nl));
            rest.remove_prefix(nl + 1);
        }
        lines.emplace_back(rest);
        benchmark::DoNotOptimize(lines);
    });
}

}  // namespace edit_reference
