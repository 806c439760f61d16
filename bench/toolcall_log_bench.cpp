// One change to the tool-call log of a task with 500 entries (the change recorded, the whole file
// rewritten through its temporary file and a rename, and waited for), beside one write and rename
// of the same bytes. Target: within 1.5x.
//
//   corvo_toolcall_log_bench [Google Benchmark options]

#include "figure_table.hpp"

#include "corvo/base/blocking_pool.hpp"
#include "domain/plan/toolcall_logger/toolcall_logger.hpp"

#include <benchmark/benchmark.h>

#include <boost/json.hpp>

#include <filesystem>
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

void BM_ToolcallLogUpdate(benchmark::State& state) {
    Folder folder;
    corvo::base::BlockingPool pool(1);
    auto log = filled_log(folder.path, pool);
    int i = 0;
    for (auto _ : state) {
        const std::string id = "call-" + std::to_string(i++ % entries);
        log->update_toolcall(id, ToolcallStatus::success, result_text(i), std::nullopt);
        log->wait_written();
    }
}

void BM_WriteAndRename(benchmark::State& state) {
    Folder folder;
    corvo::base::BlockingPool pool(1);
    auto log = filled_log(folder.path, pool);
    const std::string text = log->render();
    const auto path = folder.path / "toolcall" / "reference.jsonl";
    for (auto _ : state) benchmark::DoNotOptimize(corvo::plan::replace_file_contents(path, text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

BENCHMARK(BM_ToolcallLogUpdate)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_WriteAndRename)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    bench_table::TimeCollector reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    const double update_ns = reporter.seconds("BM_ToolcallLogUpdate/real_time") * 1e9;
    const double write_ns = reporter.seconds("BM_WriteAndRename/real_time") * 1e9;
    bench_table::print({bench_table::beside("tool-call log update, 500 entries", update_ns / 1e3, write_ns / 1e3, "us",
                                            "(write + rename)", bench_table::ratio_at_most(1.5), 1)});
    return 0;
}
