// The newest ten message overviews of a session whose day file holds 3 MiB of lines, beside a plain
// read of that file's last 64 KiB: the reader reads backwards only as far as the lines need.
//
//   corvo_plan_memory_bench [Google Benchmark options]

#include "figure_table.hpp"

#include "domain/plan/memory/memory_store.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace corvo::plan::memory;

// A fixed day, used for both the folder name and the reader's query, so the result does not depend
// on the clock or on a run that passes midnight.
constexpr std::chrono::year_month_day today{std::chrono::year{2026}, std::chrono::month{3}, std::chrono::day{15}};
const std::string file_name = "session_memory_s1.jsonl";

// Owns the day file from construction to program end. The member file is computed from path, so
// path must stay declared first. The process id keeps parallel runs apart.
struct Folder {
    fs::path path = fs::temp_directory_path() / ("corvo-plan-memory-bench-" + std::to_string(::getpid()));
    fs::path file = path / day_folder_name(today, 0) / file_name;
    Folder() {
        // The folder has to exist first, since opening an ofstream does not create directories.
        fs::create_directories(file.parent_path());
        std::ofstream out(file, std::ios::binary);
        std::size_t written = 0;
        // Stops with the line that reaches 3 MiB. A line is about 311 bytes, which makes some
        // 10,000 lines, and the ten newest fill only about 3 KB.
        for (int i = 0; written < 3 * 1024 * 1024; ++i) {
            const std::string line = "{\"message_id\":\"m-" + std::to_string(i) + "\",\"summary\":\"" +
                                     std::string(240, 'a' + i % 26) + "\",\"message_summary_time\":1767000000}\n";
            out << line;
            written += line.size();
        }
    }
    ~Folder() { fs::remove_all(path); }
};

Folder& folder() {
    static Folder f;
    return f;
}

void BM_ReadLatestOverview(benchmark::State& state) {
    // Calling folder() before the loop keeps the writing of the file out of the measured time.
    const std::string project = folder().path.string();
    for (auto _ : state) {
        auto lines = read_latest_message_overview_on("s1", project, file_name, today);
        if (lines.size() != 10) state.SkipWithError("expected ten lines");
        benchmark::DoNotOptimize(lines);
    }
}

void BM_ReadLast64KiB(benchmark::State& state) {
    std::string buffer(64 * 1024, '\0');
    for (auto _ : state) {
        std::FILE* f = std::fopen(folder().file.c_str(), "rb");
        // The size is cast to a signed type before it is negated, giving -65,536 from the end. The
        // file must be at least that long.
        std::fseek(f, -static_cast<long>(buffer.size()), SEEK_END);
        benchmark::DoNotOptimize(std::fread(buffer.data(), 1, buffer.size(), f));
        std::fclose(f);
    }
}

// UseRealTime() adds "/real_time" to the reported name, which is why main() looks it up with that
// suffix.
BENCHMARK(BM_ReadLatestOverview)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ReadLast64KiB)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    return bench_table::run(argc, argv, [](const bench_table::TimeCollector& reporter) {
        const double reader = reporter.adjusted("BM_ReadLatestOverview/real_time");
        const double plain = reporter.adjusted("BM_ReadLast64KiB/real_time");
        return std::vector{
            bench_table::beside("newest 10 overviews of a 3 MiB day file", reader, plain, "us", "(last 64 KiB read)",
                bench_table::no_target("beside"), 1)};
    });
}
