// The two bounded searches: the page texts of 100 search references of 1 MB each cut to 5120 bytes,
// beside copying the first 5120 bytes of each; and the Grep tool's content-mode search over 5,000
// files, beside the same `rg` run started directly.
//
//   corvo_search_bench [Google Benchmark options]

#include "domain/web_search/content_fetch.hpp"
#include "domain/workspace/grep_search.hpp"

#include "figure_table.hpp"

#include "corvo/base/runtime.hpp"
#include "corvo/base/utf8.hpp"
#include "corvo/sandbox/process.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <benchmark/benchmark.h>

#include <malloc.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace ws = corvo::web_search;
namespace wk = corvo::workspace;

constexpr std::size_t page_count = 100;
constexpr std::size_t page_bytes = 1 << 20;

std::vector<ws::SearchReference> pages() {
    std::vector<ws::SearchReference> out(page_count);
    for (std::size_t i = 0; i < page_count; ++i) {
        out[i].link = "https://example.com/page" + std::to_string(i);
        out[i].title = "page " + std::to_string(i);
        out[i].content.assign(page_bytes, static_cast<char>('a' + i % 26));
    }
    return out;
}

void BM_TruncateReferenceContents(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto input = pages();
        state.ResumeTiming();
        auto cut = ws::truncate_reference_contents(std::move(input), std::nullopt);
        benchmark::DoNotOptimize(cut.references.data());
        state.PauseTiming();
        cut = {};
        state.ResumeTiming();
    }
}
BENCHMARK(BM_TruncateReferenceContents)->Unit(benchmark::kMicrosecond);

// Reference: each page's text replaced by a copy of its first 5120 bytes.
void BM_CopyFirstBytes(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto input = pages();
        state.ResumeTiming();
        for (auto& page : input) page.content = std::string(corvo::base::utf8::cut(page.content, ws::default_page_text_limit));
        benchmark::DoNotOptimize(input.data());
        state.PauseTiming();
        input = {};
        state.ResumeTiming();
    }
}
BENCHMARK(BM_CopyFirstBytes)->Unit(benchmark::kMicrosecond);

// 5,000 files of 40 lines in 50 folders; one line in 50 holds the needle.
fs::path tree_path() { return fs::temp_directory_path() / ("corvo-search-bench-" + std::to_string(::getpid())); }

const fs::path& tree() {
    static const fs::path root = [] {
        fs::path dir = tree_path();
        for (int f = 0; f < 5000; ++f) {
            fs::create_directories(dir / ("d" + std::to_string(f % 50)));
            std::ofstream out(dir / ("d" + std::to_string(f % 50)) / ("f" + std::to_string(f) + ".txt"));
            for (int l = 0; l < 40; ++l)
                out << (((f * 40 + l) % 50 == 0) ? "the needle is here " : "nothing to see ") << l << "\n";
        }
        return dir;
    }();
    return root;
}

corvo::agent_v3::tools::GrepParams content_params() {
    corvo::agent_v3::tools::GrepParams params;
    params.pattern = "needle";
    params.output_mode = "content";
    params.head_limit = 0;
    return params;
}

void BM_GrepSearchContent(benchmark::State& state) {
    const auto& runner = wk::ripgrep_runner();
    if (!runner.is_initialized()) {
        state.SkipWithError("no ripgrep");
        return;
    }
    const std::string root = tree().string();
    for (auto _ : state) {
        wk::GrepSearchContext context;
        context.workspace_folders = std::vector<std::string>{root};
        auto found = boost::asio::co_spawn(corvo::base::task_runtime().executor(),
                                           wk::grep_search(content_params(), std::move(context), &runner),
                                           boost::asio::use_future)
                         .get();
        if (!found || found->match_lines == 0) state.SkipWithError("the search found nothing");
        benchmark::DoNotOptimize(found);
    }
}
BENCHMARK(BM_GrepSearchContent)->Unit(benchmark::kMillisecond)->UseRealTime();

// Reference: the same arguments and caps, `rg` started and read directly.
void BM_RipgrepDirect(benchmark::State& state) {
    const auto& runner = wk::ripgrep_runner();
    if (!runner.is_initialized()) {
        state.SkipWithError("no ripgrep");
        return;
    }
    const std::string root = tree().string();
    const auto args = wk::grep_arguments(content_params(), "content", root);
    for (auto _ : state) {
        auto ran = corvo::sandbox::run_captured(
            {.program = runner.executable_path().string(), .args = args, .stdin_from_null = true, .working_dir = root},
            std::nullopt, corvo::sandbox::OutputCap{2 * wk::default_max_result_chars, 1000});
        benchmark::DoNotOptimize(ran.out.data());
    }
}
BENCHMARK(BM_RipgrepDirect)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // The pages stay on the heap and freed memory is not handed back at once, so that neither side
    // of the cut's figure pays for returning pages to the system by the luck of where they lie.
    mallopt(M_MMAP_THRESHOLD, 16 << 20);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    // The cut writes a warning line per page; the figures are of the work, not of the log's sink
    // (flushed line by line, it would cost the cut about twice the copy again). KESTO_CORVO_LOG_LEVEL
    // given to the program still holds.
    ::setenv("KESTO_CORVO_LOG_LEVEL", "error", 0);
    const int status = bench_table::run(argc, argv, [](const bench_table::TimeCollector& reporter) {
        return std::vector{
            bench_table::beside("100 pages of 1 MB cut to 5120 bytes", reporter.adjusted("BM_TruncateReferenceContents"),
                                reporter.adjusted("BM_CopyFirstBytes"), "us", "(copying their first 5120 bytes)",
                                bench_table::ratio_at_most(1.5), 1),
            bench_table::beside("Grep content mode over 5,000 files", reporter.adjusted("BM_GrepSearchContent/real_time"),
                                reporter.adjusted("BM_RipgrepDirect/real_time"), "ms", "(the same rg run directly)",
                                bench_table::ratio_at_most(1.2), 1)};
    });
    std::error_code ec;
    fs::remove_all(tree_path(), ec);
    return status;
}
