#pragma once
// The table the benchmark programs print after their runs: each figure beside its reference.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace bench_table {

// The last column is the target or the difference, as the program's header names it.
struct Figure {
    std::string name, measured, reference, ratio, last;
};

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

private:
    std::map<std::string, double> seconds_each_;
};

inline std::string fixed(double v, int digits) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", digits, v);
    return buf;
}

inline void print(const std::vector<Figure>& rows, const std::string& last_header) {
    std::size_t w[4] = {6, 8, 9, 5};
    for (const auto& r : rows) {
        w[0] = std::max(w[0], r.name.size());
        w[1] = std::max(w[1], r.measured.size());
        w[2] = std::max(w[2], r.reference.size());
        w[3] = std::max(w[3], r.ratio.size());
    }
    auto row = [&](const std::string& a, const std::string& b, const std::string& c, const std::string& d,
                   const std::string& e) {
        std::printf("%-*s  %-*s  %-*s  %-*s  %s\n", int(w[0]), a.c_str(), int(w[1]), b.c_str(), int(w[2]), c.c_str(),
                    int(w[3]), d.c_str(), e.c_str());
    };
    std::printf("\n");
    row("figure", "measured", "reference", "ratio", last_header);
    for (const auto& r : rows) row(r.name, r.measured, r.reference, r.ratio, r.last);
}

}  // namespace bench_table
