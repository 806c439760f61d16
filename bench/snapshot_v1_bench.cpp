// The snapshot service's new version of a session whose last version holds 100 files (200 content
// files of 4 kB: each file's content before and after its change), beside plain copies of the same
// 200 content files into a new folder (target: within 2x).
//
//   corvo_snapshot_v1_bench [Google Benchmark options]

#include "domain/snapshot/v1/snapshot_service.hpp"
#include "infrastructure/dal/db.hpp"

#include "corvo/base/log.hpp"
#include "corvo/base/runtime.hpp"

#include "figure_table.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace corvo;

// Each of these files contributes two content files, one before and one after its change, which
// gives the 200 that the baseline copies.
constexpr int file_count = 100;
constexpr int iterations = 40;  // each version adds 200 content files: a bounded run

template <class T>
T run(boost::asio::awaitable<T> work) {
    return boost::asio::co_spawn(base::task_runtime().executor(), std::move(work), boost::asio::use_future).get();
}

// Holds the database, the service and the first version that both benchmarks start from. The
// destructor's body runs while the members still exist, so the database is closed before its
// folder is deleted.
struct Chain {
    fs::path dir;
    dal::AgentDbConnection db;
    std::unique_ptr<snapshot::SnapshotServiceImpl> service;
    fs::path first_folder;

    Chain() {
        std::string pattern = (fs::temp_directory_path() / "corvo-snapshot-v1-bench-XXXXXX").string();
        // mkdtemp replaces the X's in place and creates the folder, so the string must be writable
        // and holds the real path afterwards.
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        dir = pattern;
        // Keeps messages below warning level out of the measured time and the printed table.
        base::logger().set_level(spdlog::level::warn);
        auto opened = run(dal::init_database((dir / "database.db").string(), "bench-passphrase"));
        if (!opened) throw std::runtime_error(opened.error().display());
        db = std::move(*opened);
        service = std::make_unique<snapshot::SnapshotServiceImpl>(db, dir / "content");
        // The version for m0 has to exist first: update_snapshot below addresses it by the same
        // project, session and message, and its id names the content folder.
        auto first = run(service->create_new_version("s", "p", "m0"));
        if (!first) throw std::runtime_error(first.error().text());
        snapshot::UpdateSnapshotRequest update{
            .project_id = "p", .chat_session_id = "s", .message_id = "m0", .action_type = snapshot::ActionType::Accept};
        // Adding "before" and "after" gives 4,102 and 4,101 bytes. The two texts differ for each
        // file, so it has a real change to carry.
        std::string body(4096, 'x');
        for (int i = 0; i < file_count; ++i)
            update.snapshot_diff_data.file_infos.push_back(
                {"src/file_" + std::to_string(i) + ".cpp", body + "before", body + "after", "user", "modified", {}});
        if (auto done = run(service->update_snapshot(update)); !done) throw std::runtime_error(done.error().text());
        // Where the files of the first version lie; the baseline copies from here.
        first_folder = dir / "content" / "p" / "s" / first->snapshot_id;
    }
    ~Chain() {
        (void)run(db.close_and_wait());
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

Chain& chain() {
    static Chain c;
    return c;
}

void BM_CreateNewVersion100Files(benchmark::State& state) {
    auto& c = chain();
    int n = 0;
    for (auto _ : state) {
        // The counter is raised before use, so the ids run from m1 and leave out m0, which the
        // constructor took.
        auto made = run(c.service->create_new_version("s", "p", "m" + std::to_string(++n)));
        if (!made) state.SkipWithError("create_new_version failed");
        benchmark::DoNotOptimize(made);
    }
}
// The iteration count becomes part of the benchmark's name. main looks the times up under
// "iterations:40", so those keys have to follow the constant.
BENCHMARK(BM_CreateNewVersion100Files)->Unit(benchmark::kMillisecond)->Iterations(iterations);

void BM_PlainCopiesBaseline(benchmark::State& state) {
    auto& c = chain();
    int n = 0;
    for (auto _ : state) {
        // copy_file fails when the target exists, so each pass copies into a new numbered folder.
        // Creating that folder is part of the measured time.
        fs::path target = c.dir / "plain" / std::to_string(++n);
        fs::create_directories(target);
        for (const auto& entry : fs::directory_iterator(c.first_folder))
            fs::copy_file(entry.path(), target / entry.path().filename());
    }
}
BENCHMARK(BM_PlainCopiesBaseline)->Unit(benchmark::kMillisecond)->Iterations(iterations);

}  // namespace

int main(int argc, char** argv) {
    return bench_table::run(argc, argv, [](const bench_table::TimeCollector& t) {
        return std::vector{bench_table::beside("v1 create_new_version of 100 files", t.ms("BM_CreateNewVersion100Files/iterations:40"),
                                               t.ms("BM_PlainCopiesBaseline/iterations:40"), "ms", "(plain copies)",
                                               bench_table::ratio_at_most(2))};
    });
}
