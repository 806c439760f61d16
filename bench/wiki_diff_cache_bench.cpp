// The diff cache of 200 changed files (numstat, 200 patches at most five at a time, meta.json and
// summary.md) beside the same git runs made one after the other with nothing written: the cache
// should stay within twice the plain runs.

#include "domain/wiki/wiki_diff.hpp"
#include "domain/wiki/wiki_process.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace corvo::wiki;

// Each of these files is rewritten in both commits, so the diff lists 200 entries; the index
// modulo 10 puts 20 files in each of ten folders.
constexpr int changed_files = 200;

struct Repository {
    // The process id keeps two runs at the same time in separate folders.
    fs::path root = fs::temp_directory_path() / ("wiki-diff-bench-" + std::to_string(::getpid()));
    std::string from, to;

    Repository() {
        // A folder left by an earlier process with the same id would otherwise bring its old
        // commits along.
        fs::remove_all(root);
        fs::create_directories(root / "repo");
        git({"init", "-q"});
        write_files("first");
        from = commit("first");
        write_files("second");
        to = commit("second");
    }
    ~Repository() { fs::remove_all(root); }

    std::string repo() const { return (root / "repo").string(); }
    // Every line carries the word, so the second writing changes all 40 lines of a file. File 37
    // is src/module_7/file_37.rs, where "fn first_0() {}" becomes "fn second_0() {}".
    void write_files(const std::string& word) const {
        for (int i = 0; i < changed_files; ++i) {
            const fs::path file = root / "repo" / ("src/module_" + std::to_string(i % 10)) / ("file_" + std::to_string(i) + ".rs");
            fs::create_directories(file.parent_path());
            std::ofstream out(file);
            for (int line = 0; line < 40; ++line) out << "fn " << word << "_" << line << "() {}\n";
        }
    }
    CommandRun git(std::vector<std::string> args) const {
        // Git takes -c options only before the subcommand. They give the commits an identity and
        // turn signing off, so the machine's own git settings are not needed for either.
        std::vector<std::string> all{"-c", "user.name=b", "-c", "user.email=b@example.invalid", "-c", "commit.gpgsign=false"};
        all.insert(all.end(), args.begin(), args.end());
        return run_git_in_folder(repo(), all);
    }
    std::string commit(const std::string& message) const {
        git({"add", "-A"});
        git({"commit", "-q", "-m", message});
        const std::string head = git({"rev-parse", "HEAD"}).out;
        // rev-parse ends the hash with a newline, which would break the "from..to" range built
        // from it.
        return head.substr(0, head.find('\n'));
    }
};

// The first caller builds the repository, before its timed loop; the folder goes when the process
// exits.
const Repository& repository() {
    static const Repository repo;
    return repo;
}

void BM_BuildDiffCache(benchmark::State& state) {
    const Repository& r = repository();
    // The cache lies beside the work tree, outside what git looks at.
    const fs::path cache = r.root / "cache";
    for (auto _ : state) {
        auto summary = build_diff_cache(r.repo(), r.from, r.to, cache, std::chrono::system_clock::now());
        if (!summary) state.SkipWithError(summary.error().text().c_str());
        benchmark::DoNotOptimize(summary);
    }
}
// Git works in child processes, whose CPU time is not this thread's, so wall time is what counts.
BENCHMARK(BM_BuildDiffCache)->Unit(benchmark::kMillisecond)->UseRealTime();

// Reference: the numstat listing and each file's git diff, one after the other, nothing written.
void BM_GitDiffRunsAlone(benchmark::State& state) {
    const Repository& r = repository();
    for (auto _ : state) {
        auto stat = git_diff_numstat(r.repo(), r.from, r.to);
        if (!stat) state.SkipWithError(stat.error().text().c_str());
        for (const auto& entry : stat->entries) {
            // The "--" makes git read what follows as a path, never as a revision.
            auto patch = run_git_in_folder(r.repo(), {"diff", r.from + ".." + r.to, "--", entry.path});
            benchmark::DoNotOptimize(patch);
        }
    }
}
BENCHMARK(BM_GitDiffRunsAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
