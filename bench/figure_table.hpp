#pragma once
// The table the benchmark programs print after their runs: each figure beside its reference and its
// target, and whether the target holds. When CORVO_BENCH_FIGURES names a file, the rows are also
// appended to it (one tab-separated line each) for scripts/bench's summary of every program.

#include <benchmark/benchmark.h>

#include <errno.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace bench_table {

enum class Compare { below, at_most, at_least };

// What a figure must satisfy: its ratio to the reference, or its measured value in `unit`, against
// `bound`. A target of nothing only describes the row (`note`).
struct Target {
    enum class Of { nothing, ratio, measured };
    Of of = Of::nothing;
    Compare compare = Compare::at_most;
    double bound = 0;
    std::string unit;
    std::string note = "-";

    Target() = default;
    Target(Of of, Compare compare, double bound, std::string unit)
        : of(of), compare(compare), bound(bound), unit(std::move(unit)) {}
    // A text alone is a note that nothing checks; such a row shows "-" where others say whether
    // they hold.
    Target(std::string note) : note(std::move(note)) {}
    Target(const char* note) : note(note) {}
};

inline Target no_target(std::string note = "-") { return Target(std::move(note)); }
inline Target ratio_at_most(double bound) { return {Target::Of::ratio, Compare::at_most, bound, "x"}; }
inline Target ratio_below(double bound) { return {Target::Of::ratio, Compare::below, bound, "x"}; }
inline Target at_most(double bound, std::string unit) { return {Target::Of::measured, Compare::at_most, bound, std::move(unit)}; }
inline Target below(double bound, std::string unit) { return {Target::Of::measured, Compare::below, bound, std::move(unit)}; }
inline Target at_least(double bound, std::string unit) { return {Target::Of::measured, Compare::at_least, bound, std::move(unit)}; }

inline std::string fixed(double v, int digits) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", digits, v);
    return buf;
}

// The bound as short as it reads: 2 rather than 2.000, 1.5 rather than 1.50.
inline std::string bound_text(double v) {
    std::string s = fixed(v, 3);
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
    return s;
}

inline std::string text(const Target& t) {
    if (t.of == Target::Of::nothing) return t.note;
    const char* op = t.compare == Compare::below ? "< " : t.compare == Compare::at_most ? "<= " : ">= ";
    std::string s = op + bound_text(t.bound);
    if (t.of == Target::Of::ratio) return s + "x";
    return t.unit.empty() ? s : s + " " + t.unit;
}

constexpr double not_measured = std::numeric_limits<double>::quiet_NaN();

// `compared` is the number the target bounds: the ratio for a ratio target, else the measured value
// in the target's unit; NaN when the figure was not measured in this run.
struct Figure {
    std::string name, measured, reference, ratio;
    Target target;
    double compared = not_measured;
};

// Whether the figure holds its target; nothing when it has none or was not measured.
inline std::optional<bool> holds(const Figure& f) {
    if (f.target.of == Target::Of::nothing || std::isnan(f.compared)) return std::nullopt;
    switch (f.target.compare) {
        case Compare::below: return f.compared < f.target.bound;
        case Compare::at_most: return f.compared <= f.target.bound;
        case Compare::at_least: return f.compared >= f.target.bound;
    }
    return std::nullopt;
}

inline std::string verdict(const Figure& f) {
    if (f.target.of == Target::Of::nothing) return "-";
    if (std::isnan(f.compared)) return "not measured";
    return *holds(f) ? "holds" : "MISSES";
}

// A figure measured beside a reference of the same unit: both values as text in `unit`, their
// ratio, and the ratio or the measured value compared with the target. A value of 0 or less means
// the run did not take place.
inline Figure beside(std::string name, double measured, double reference, const std::string& unit,
                     const std::string& reference_note, Target target, int digits = 2) {
    Figure f{std::move(name), "-", "-", "-", std::move(target)};
    if (measured > 0) {
        f.measured = fixed(measured, digits) + " " + unit;
        if (f.target.of == Target::Of::measured) f.compared = measured;
    }
    if (reference > 0) f.reference = fixed(reference, digits) + " " + unit + (reference_note.empty() ? "" : " " + reference_note);
    if (measured > 0 && reference > 0) {
        f.ratio = fixed(measured / reference, 2) + "x";
        if (f.target.of == Target::Of::ratio) f.compared = measured / reference;
    }
    return f;
}

// The console's report, keeping each run's real time per iteration (in the run's time unit) by
// the run's name, for the table.
class TimeCollector final : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> per_iteration;

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            per_iteration[r.benchmark_name()] = r.GetAdjustedRealTime();
            if (r.run_type == Run::RT_Iteration && r.iterations != 0 && !r.error_occurred)
                seconds_each_[r.benchmark_name()] = r.real_accumulated_time / static_cast<double>(r.iterations);
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // Real seconds per iteration of the run of that name; 0 when it did not run or failed.
    double seconds(const std::string& name) const {
        auto it = seconds_each_.find(name);
        return it == seconds_each_.end() ? 0 : it->second;
    }

    // The time per iteration of the run of that name in the run's own unit, as the console shows it;
    // 0 when it did not run.
    double adjusted(const std::string& name) const {
        auto it = per_iteration.find(name);
        return it == per_iteration.end() ? 0 : it->second;
    }

    // Real seconds per iteration in milliseconds and microseconds.
    double ms(const std::string& name) const { return seconds(name) * 1e3; }
    double us(const std::string& name) const { return seconds(name) * 1e6; }

private:
    std::map<std::string, double> seconds_each_;
};

namespace detail {

inline void append_to_collection(const std::vector<Figure>& rows) {
    const char* path = std::getenv("CORVO_BENCH_FIGURES");
    if (path == nullptr || *path == '\0') return;
    std::FILE* out = std::fopen(path, "a");
    if (out == nullptr) {
        std::fprintf(stderr, "cannot append the figures to %s\n", path);
        return;
    }
    auto clean = [](std::string s) {
        std::replace(s.begin(), s.end(), '\t', ' ');
        std::replace(s.begin(), s.end(), '\n', ' ');
        return s;
    };
    for (const auto& r : rows)
        std::fprintf(out, "%s\t%s\t%s\t%s\t%s\t%s\t%s\n", program_invocation_short_name, clean(r.name).c_str(),
                     clean(r.measured).c_str(), clean(r.reference).c_str(), clean(r.ratio).c_str(),
                     clean(text(r.target)).c_str(), verdict(r).c_str());
    std::fclose(out);
}

}  // namespace detail

inline void print(const std::vector<Figure>& rows) {
    std::vector<std::vector<std::string>> lines{{"figure", "measured", "reference", "ratio", "target", "holds"}};
    for (const auto& r : rows) lines.push_back({r.name, r.measured, r.reference, r.ratio, text(r.target), verdict(r)});
    std::size_t w[6] = {};
    for (const auto& l : lines)
        for (std::size_t i = 0; i < 6; ++i) w[i] = std::max(w[i], l[i].size());
    std::printf("\n");
    for (const auto& l : lines)
        std::printf("%-*s  %-*s  %-*s  %-*s  %-*s  %s\n", int(w[0]), l[0].c_str(), int(w[1]), l[1].c_str(),
                    int(w[2]), l[2].c_str(), int(w[3]), l[3].c_str(), int(w[4]), l[4].c_str(), l[5].c_str());
    std::fflush(stdout);
    detail::append_to_collection(rows);
}

// The last column is always the target; the name a caller gives it is not needed.
inline void print(const std::vector<Figure>& rows, const std::string& /*last_header*/) { print(rows); }

// A program's whole main: runs the benchmarks through a TimeCollector, then prints the figures
// `table` makes of its times.
inline int run(int argc, char** argv, const std::function<std::vector<Figure>(const TimeCollector&)>& table) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    TimeCollector times;
    benchmark::RunSpecifiedBenchmarks(&times);
    benchmark::Shutdown();
    print(table(times));
    return 0;
}

}  // namespace bench_table
