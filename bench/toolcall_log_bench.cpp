// One change to the tool-call log of a task with 500 entries (the change recorded, the whole file
// rewritten through its temporary file and a rename, and waited for), beside one write and rename
// of the same bytes, the two taking turns. Target: within 1.5x.
//
//   corvo_toolcall_log_bench [Google Benchmark options]

#include "figure_table.hpp"

#include "corvo/base/blocking_pool.hpp"
#include "domain/plan/toolcall_logger/toolcall_logger.hpp"

#include <benchmark/benchmark.h>

#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <vector>
#include <unistd.h>

namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using corvo::framework::tool::ToolcallStatus;

constexpr int entries = 500;

struct Folder {
    fs::path path = fs::temp_directory_path() / ("corvo-toolcall-log-bench-" + std::to_string(::getpid()));
    Folder() { fs::create_directories(path); }
    ~Folder() { fs::remove_all(path); }
};

std::string result_text(int i) {
    return bj::serialize(bj::object{{"status", "success"},
                                    {"error_message", ""},
                                    {"data", bj::object{{"content", std::string(200, 'a' + i % 26)}}}});
}

std::shared_ptr<corvo::plan::ToolcallLogger> filled_log(const fs::path& dir, corvo::base::BlockingPool& pool) {
    auto log = corvo::plan::ToolcallLogger::open_in(dir, "session", "message",
                                                    [&pool](std::function<void()> job) { pool.submit(std::move(job)); });
    for (int i = 0; i < entries; ++i) {
        const std::string id = "call-" + std::to_string(i);
        log->log_toolcall_start(id, "view_file", bj::object{{"file_path", "/work/src/file_" + std::to_string(i) + ".cpp"}},
                                "reading the file", std::nullopt, "builder");
        log->update_toolcall(id, ToolcallStatus::success, result_text(i), std::nullopt);
    }
    log->wait_written();
    return log;
}

// The update and the reference take turns, each timed alone, so that a change in the machine's load
// (the disk is shared) weighs on both alike; the figures are their medians.
double update_us = 0, write_us = 0;

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
}

void BM_UpdateAndWriteTakingTurns(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    Folder folder;
    corvo::base::BlockingPool pool(1);
    auto log = filled_log(folder.path, pool);
    const auto path = folder.path / "toolcall" / "reference.jsonl";
    std::vector<double> updates, writes;
    int i = 0;
    for (auto _ : state) {
        const std::string id = "call-" + std::to_string(i++ % entries);
        const auto t0 = Clock::now();
        log->update_toolcall(id, ToolcallStatus::success, result_text(i), std::nullopt);
        log->wait_written();
        const auto t1 = Clock::now();
        state.PauseTiming();
        const std::string text = log->render();
        state.ResumeTiming();
        const auto t2 = Clock::now();
        benchmark::DoNotOptimize(corvo::plan::replace_file_contents(path, text));
        const auto t3 = Clock::now();
        updates.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        writes.push_back(std::chrono::duration<double, std::micro>(t3 - t2).count());
    }
    update_us = median(std::move(updates));
    write_us = median(std::move(writes));
    state.counters["update_us"] = update_us;
    state.counters["write_us"] = write_us;
}

BENCHMARK(BM_UpdateAndWriteTakingTurns)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(500);

}  // namespace

int main(int argc, char** argv) {
    return bench_table::run(argc, argv, [](const bench_table::TimeCollector&) {
        return std::vector{bench_table::beside("tool-call log update, 500 entries (median)", update_us, write_us, "us",
                                               "(write + rename)", bench_table::ratio_at_most(1.5), 1)};
    });
}
