// corvo-host's searchGlobal over a folder of 5,000 files, beside `rg --json` run directly on the
// same folder with its output read to the end, measured in the same run.
//
//   corvo_workspace_search_bench [Google Benchmark options]

#include "figure_table.hpp"
#include "workspace_commands.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <boost/json/serialize.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// 5,000 files of 40 lines in 50 folders; every tenth line of every fifth file matches.
struct Folder {
    fs::path root;
    Folder() {
        // mkdtemp writes the folder's final name over the six X characters, so the pattern has to
        // be a string of our own that can be changed.
        std::string pattern = (fs::temp_directory_path() / "corvo-search-bench-XXXXXX").string();
        // Resolving symbolic links here gives both searches the same real path, even where the
        // temporary folder is itself a link.
        root = fs::canonical(::mkdtemp(pattern.data()));
        for (int d = 0; d < 50; ++d) {
            fs::create_directories(root / fmt::format("dir{}", d));
            for (int f = 0; f < 100; ++f) {
                std::ofstream out(root / fmt::format("dir{}", d) / fmt::format("file{}.ts", f));
                for (int line = 0; line < 40; ++line) {
                    if (f % 5 == 0 && line % 10 == 0) out << "export const needle_" << line << " = compute(" << f << ");\n";
                    else out << "const value_" << line << " = other(" << line << ", " << f << ");\n";
                }
            }
        }
    }
    ~Folder() {
        // With an error code remove_all reports a failure instead of throwing, and an exception
        // leaving a destructor would end the process.
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

const Folder& folder() {
    static Folder f;
    return f;
}

// The benchmarks leave their medians here for print_table, which runs after them.
std::map<std::string, double>& medians() {
    static std::map<std::string, double> m;
    return m;
}

// Sorts the caller's samples in place. Of 30 samples it takes index 15, the upper of the two
// middle ones; with none, no entry is made.
void record(const char* name, std::vector<double>& ms) {
    std::sort(ms.begin(), ms.end());
    if (!ms.empty()) medians()[name] = ms[ms.size() / 2];
}

const std::string query = "needle_[0-9]+ = compute";

void BM_RipgrepDirect(benchmark::State& state) {
    const auto& f = folder();
    // Taking the program from the host's default settings lets both sides run the same ripgrep.
    const auto rg = corvo::host::WorkspaceCommands::default_settings().rg_program;
    // popen hands the line to a shell, so the single quotes keep the brackets of the pattern from
    // being expanded.
    const std::string line = fmt::format("{} --json --no-config --regexp '{}' -- '{}'", rg, query, f.root.string());
    std::vector<double> ms;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        FILE* out = ::popen(line.c_str(), "r");
        char buffer[1 << 16];
        std::size_t bytes = 0;
        while (auto n = std::fread(buffer, 1, sizeof buffer, out)) bytes += n;
        ::pclose(out);
        benchmark::DoNotOptimize(bytes);
        // The time is taken after pclose, which waits for the process to end, so a sample covers
        // its start, its whole output and its exit.
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    record("rg", ms);
}
BENCHMARK(BM_RipgrepDirect)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);

void BM_HostSearchGlobal(benchmark::State& state) {
    const auto& f = folder();
    // Built once outside the loop, so its construction is in no sample.
    corvo::host::WorkspaceCommands workspace(f.root);
    json::object args{{"query", query}, {"searchType", "regex"}, {"workspacePath", f.root.string()}, {"timeout", 60000}};
    std::vector<double> ms;
    std::size_t files = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        auto reply = workspace.perform("kesto.common.commands.tooling.searchGlobal", args);
        // The reply as it goes to the library.
        auto text = json::serialize(*reply);
        benchmark::DoNotOptimize(text);
        // Only the last reply's count remains after the loop.
        files = reply->at("data").as_array().size();
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    state.counters["files"] = static_cast<double>(files);
    record("host", ms);
}
BENCHMARK(BM_HostSearchGlobal)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);

void print_table() {
    const auto& m = medians();
    // A benchmark left out by a filter option has no median and shows as 0 in the table.
    auto at = [&](const char* name) {
        auto it = m.find(name);
        return it == m.end() ? 0.0 : it->second;
    };
    double rg = at("rg"), host = at("host");
    bench_table::print({bench_table::beside("host searchGlobal, 5,000 files (median)", host, rg, "ms",
                                            "(rg --json directly)", bench_table::ratio_at_most(1.2), 1)});
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // An option that Google Benchmark does not know ends the run before anything is measured.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    print_table();
    return 0;
}
