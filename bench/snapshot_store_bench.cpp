// The snapshot store: a tool-call version of 20 files of 10 KB on a chain of 1,000 versions beside
// the same version on a new chain (target: within 1.5x) and beside writing its blobs and tree with
// bare libgit2 (within 3x); the stage diffs of 200 files beside walking both halves of the version
// with bare libgit2 and reading the blobs that differ (within 3x).
//
//   corvo_snapshot_store_bench [Google Benchmark options]

#include "figure_table.hpp"

#include "corvo/base/runtime.hpp"
#include "corvo/snapshot/v2/service.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <git2.h>

#include <filesystem>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace v2 = corvo::snapshot::v2;

// Starts the coroutine on the shared runtime and blocks the calling thread until it is done; an
// exception thrown in the coroutine comes out of get(). Call it from outside the runtime, since a
// blocked runtime thread could be one the work needs.
template <class T>
T run(boost::asio::awaitable<T> work) {
    return boost::asio::co_spawn(corvo::base::task_runtime().executor(), std::move(work), boost::asio::use_future).get();
}

// Turns a failed result into an exception, so that a version that was not stored ends the
// program's run instead of being counted as a fast one.
void must(const v2::Result<void>& r) {
    if (!r) throw std::runtime_error(r.error().text());
}

struct Folder {
    fs::path path;
    explicit Folder(const std::string& name)
        : path(fs::temp_directory_path() / ("corvo-snapshot-bench-" + name + "-" + std::to_string(::getpid()))) {
        // A process id can come round again, so a folder left behind by an earlier process is
        // cleared before use.
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~Folder() { fs::remove_all(path); }
};

// Gives the same bytes for the same arguments. The first line names file and round, so two rounds
// of a file differ and hash to different git blobs; content(3, -1, 512) begins with "file 3 round
// -1".
std::string content(int file, int round, std::size_t size) {
    std::string s = "file " + std::to_string(file) + " round " + std::to_string(round) + "\n";
    while (s.size() < size) s += "line " + std::to_string(s.size() * 31 + round) + " of some source text\n";
    // The loop stops at the first line that reaches the size, usually past it, and this cuts the
    // text to the exact length.
    s.resize(size);
    return s;
}

// The first action of each patch carries round -1 whatever the argument, so the starting content
// of a file stays the same over all calls, while the second carries the given round and is new
// each time. By default that is 20 files of 10,240 bytes; file 5 becomes src/dir1/file5.cpp.
std::vector<v2::FilePatch> tool_call_patches(int round, int files = 20, std::size_t size = 10 * 1024) {
    std::vector<v2::FilePatch> out;
    for (int f = 0; f < files; ++f)
        out.push_back(v2::FilePatch{v2::action::WriteContentIfAbsent{content(f, -1, size)},
                                    v2::action::WriteContent{content(f, round, size)},
                                    "src/dir" + std::to_string(f % 4) + "/file" + std::to_string(f) + ".cpp",
                                    std::nullopt});
    return out;
}

// Member order matters. The repository is initialised from folder.path and the service from the
// repository, so folder has to be declared first. Destruction runs the other way, and the
// directory is deleted after both have been destroyed.
struct Store {
    Folder folder;
    std::shared_ptr<v2::SnapshotRepository> repository = std::make_shared<v2::SnapshotRepository>(folder.path);
    v2::SnapshotServiceImpl service{repository};
    explicit Store(const std::string& name) : folder(name) {}
};

// A chain of 1,000 versions: 10 chat turns of 98 tool calls, each call changing 2 of 50 files.
Store& long_chain() {
    static Store store("long");
    // The initialiser of this static runs once, so the chain is built on the first call and later
    // calls just return the store. The value itself is not used.
    static bool built = [] {
        // The chain is created before the first version is added to it, and each turn's
        // BeforeChatTurn version comes before the tool calls that name the same message id.
        must(run(store.service.ensure_snapshot_chain_exist("p", "long")));
        for (int turn = 0; turn < 10; ++turn) {
            const std::string m = "m" + std::to_string(turn);
            must(run(store.service.create_version("p", "long", v2::version::BeforeChatTurn{m}, {}, std::nullopt)));
            for (int call = 0; call < 98; ++call) {
                std::vector<v2::FilePatch> patches;
                for (int k = 0; k < 2; ++k) {
                    // Steps through the files two at a time: call 0 changes files 0 and 1, call 24
                    // files 48 and 49, and call 25 starts again at 0. The round is the call
                    // number, so each change differs from the file's last one, even across turns:
                    // files 0 and 1 end a turn at round 75 and get round 0 next.
                    const int f = (call * 2 + k) % 50;
                    patches.push_back(v2::FilePatch{v2::action::WriteContentIfAbsent{content(f, -1, 512)},
                                                    v2::action::WriteContent{content(f, call, 512)},
                                                    "lib/f" + std::to_string(f) + ".cpp", std::nullopt});
                }
                must(run(store.service.create_version("p", "long", v2::version::ToolCall{m, std::to_string(call)},
                                                      std::move(patches), std::nullopt)));
            }
        }
        return true;
    }();
    (void)built;
    return store;
}

void BM_ToolCallOnLongChain(benchmark::State& state) {
    // Building the chain takes many stored versions, so it is fetched before the loop and stays
    // out of the timing.
    Store& store = long_chain();
    int round = 0;
    for (auto _ : state) {
        // Generating 200 KB of text is the benchmark's own work, not the store's, so the clock
        // stands still for it.
        state.PauseTiming();
        auto patches = tool_call_patches(round);
        state.ResumeTiming();
        // Added under m9, the last turn that long_chain creates. The "bench" prefix keeps these
        // call ids apart from the plain numbers used there. The chain keeps growing by one version
        // with each pass.
        must(run(store.service.create_version("p", "long", v2::version::ToolCall{"m9", "bench" + std::to_string(round++)},
                                              std::move(patches), std::nullopt)));
    }
}

void BM_ToolCallOnNewChain(benchmark::State& state) {
    Store store("new");
    int round = 0;
    for (auto _ : state) {
        // Creating the chain and its BeforeChatTurn version is preparation and left out of the
        // timing. Each pass has a chain name of its own, so the measured version is the first tool
        // call on its chain every time.
        state.PauseTiming();
        const std::string chain = "c" + std::to_string(round);
        must(run(store.service.ensure_snapshot_chain_exist("p", chain)));
        must(run(store.service.create_version("p", chain, v2::version::BeforeChatTurn{"m"}, {}, std::nullopt)));
        auto patches = tool_call_patches(round);
        state.ResumeTiming();
        must(run(store.service.create_version("p", chain, v2::version::ToolCall{"m", std::to_string(round++)},
                                              std::move(patches), std::nullopt)));
    }
}

// The blobs and the tree of the same version with bare libgit2, on the long chain's repository.
void BM_BareBlobsAndTree(benchmark::State& state) {
    Store& store = long_chain();
    // libgit2 must be initialised before it is called directly. The calls are counted, so this one
    // does not disturb an initialisation made elsewhere in the process.
    git_libgit2_init();
    git_repository* repo = nullptr;
    // NO_SEARCH opens exactly this directory. Without it libgit2 could walk up to a parent folder
    // and open some other repository.
    if (git_repository_open_ext(&repo, (store.folder.path / "long" / "v2").c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH,
                                nullptr) < 0)
        throw std::runtime_error("open failed");
    // The tip is resolved once, and its tree serves as the base of each pass. The loop writes
    // blobs and trees but no commit, so the branch does not move and the passes start from equal
    // conditions.
    git_oid head;
    git_reference_name_to_id(&head, repo, "refs/heads/long");
    git_commit* commit = nullptr;
    git_commit_lookup(&commit, repo, &head);
    git_tree* base = nullptr;
    git_commit_tree(&base, commit);
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // The offset keeps these rounds clear of 0 to 199, which BM_ToolCallOnLongChain has
        // written to the same repository. Content that is already stored would have the same
        // object id and spare libgit2 the write.
        auto patches = tool_call_patches(100000 + round++);
        state.ResumeTiming();
        std::vector<std::string> paths;
        std::vector<git_tree_update> updates(patches.size());
        // updates[i].path points into the strings of this vector. The reserve prevents a
        // reallocation while the loop fills it, which could leave the earlier pointers dangling.
        paths.reserve(patches.size());
        for (std::size_t i = 0; i < patches.size(); ++i) {
            // Takes the content of the disk action alone; tool_call_patches fills it with
            // WriteContent, and any other alternative would make std::get throw.
            const auto& bytes = std::get<v2::action::WriteContent>(patches[i].disk_action).content;
            paths.push_back("disk/content/" + patches[i].relative_path);
            git_blob_create_from_buffer(&updates[i].id, repo, bytes.data(), bytes.size());
            updates[i].action = GIT_TREE_UPDATE_UPSERT;
            updates[i].filemode = GIT_FILEMODE_BLOB;
            updates[i].path = paths.back().c_str();
        }
        git_oid tree;
        // Writes new trees along the changed paths and keeps the other entries of base by their
        // ids, so the whole tree is not built anew.
        git_tree_create_updated(&tree, repo, base, updates.size(), updates.data());
        benchmark::DoNotOptimize(tree);
    }
    git_tree_free(base);
    git_commit_free(commit);
    git_repository_free(repo);
}

// A version whose base and disk halves hold 200 files, all of them changed.
Store& stage_store() {
    static Store store("stage");
    static bool built = [] {
        must(run(store.service.ensure_snapshot_chain_exist("p", "stage")));
        std::vector<v2::FilePatch> patches;
        // Rounds -1 and 1 give every file different content in the two halves, so all 200 have to
        // appear in the diff. Ten folders receive 20 files each.
        for (int f = 0; f < 200; ++f)
            patches.push_back(v2::FilePatch{v2::action::WriteContent{content(f, -1, 2048)},
                                            v2::action::WriteContent{content(f, 1, 2048)},
                                            "src/d" + std::to_string(f % 10) + "/f" + std::to_string(f) + ".cpp",
                                            std::nullopt});
        must(run(store.service.create_version("p", "stage", v2::version::BeforeChatTurn{"m"}, std::move(patches),
                                              std::nullopt)));
        return true;
    }();
    (void)built;
    return store;
}

void BM_ListStageDiffs(benchmark::State& state) {
    Store& store = stage_store();
    for (auto _ : state) {
        auto diffs = run(store.service.list_stage_diffs("p", "stage", std::nullopt));
        // Checked in each pass, so that a listing that fails or leaves files out cannot supply a
        // time.
        if (!diffs || diffs->diffs.size() != 200) throw std::runtime_error("unexpected stage diffs");
        benchmark::DoNotOptimize(diffs);
    }
}

void BM_BareWalkOfBothHalves(benchmark::State& state) {
    Store& store = stage_store();
    git_libgit2_init();
    git_repository* repo = nullptr;
    git_repository_open_ext(&repo, (store.folder.path / "stage" / "v2").c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr);
    for (auto _ : state) {
        // Finding the branch tip is repeated in each pass, so the reference covers the whole way
        // from the chain's name to its content.
        git_oid head;
        git_reference_name_to_id(&head, repo, "refs/heads/stage");
        git_commit* commit = nullptr;
        git_commit_lookup(&commit, repo, &head);
        git_tree* tree = nullptr;
        git_commit_tree(&tree, commit);
        // Path to blob id, with the base half at index 0 and the disk half at index 1. New maps
        // are made for each pass.
        std::map<std::string, git_oid> halves[2];
        struct Walk {
            std::map<std::string, git_oid>* halves;
        } walk{halves};
        // The callback is a plain C function pointer, so the lambda cannot capture anything and
        // reaches the maps through the payload.
        git_tree_walk(tree, GIT_TREEWALK_PRE,
                      [](const char* root, const git_tree_entry* e, void* payload) -> int {
                          // Returning 0 for a folder lets the walk descend into it; in this mode a
                          // positive value would skip its content.
                          if (git_tree_entry_type(e) != GIT_OBJECT_BLOB) return 0;
                          const std::string path = std::string(root) + git_tree_entry_name(e);
                          auto* w = static_cast<Walk*>(payload);
                          // Both prefixes are 13 characters long, so cutting them off leaves the
                          // same key for the two halves: disk/content/src/d3/f13.cpp becomes
                          // src/d3/f13.cpp. The id is copied because the entry belongs to the tree
                          // being walked.
                          if (path.starts_with("base/content/")) w->halves[0].emplace(path.substr(13), *git_tree_entry_id(e));
                          if (path.starts_with("disk/content/")) w->halves[1].emplace(path.substr(13), *git_tree_entry_id(e));
                          return 0;
                      },
                      &walk);
        std::size_t bytes = 0;
        for (const auto& [path, id] : halves[0]) {
            auto d = halves[1].find(path);
            // Equal ids mean equal content, so such a pair needs no reading. A file found in the
            // base half alone is passed over too.
            if (d == halves[1].end() || git_oid_equal(&d->second, &id)) continue;
            const git_oid* pair[2] = {&id, &d->second};
            for (const git_oid* blob_id : pair) {
                git_blob* blob = nullptr;
                git_blob_lookup(&blob, repo, blob_id);
                // The blob is copied into a string, as a caller that returns the text would have
                // to do, and the running size keeps that work from being optimised away.
                bytes += std::string(static_cast<const char*>(git_blob_rawcontent(blob)), git_blob_rawsize(blob)).size();
                git_blob_free(blob);
            }
        }
        benchmark::DoNotOptimize(bytes);
        git_tree_free(tree);
        git_commit_free(commit);
    }
    git_repository_free(repo);
}

// The fixed count bounds how many versions the chains gain and becomes part of the reported name,
// so main must use the same number in its "iterations:200" keys. The long chain's own benchmark is
// registered before the bare one, which therefore starts from the tree that the added versions
// left.
BENCHMARK(BM_ToolCallOnNewChain)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(200);
BENCHMARK(BM_ToolCallOnLongChain)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(200);
BENCHMARK(BM_BareBlobsAndTree)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(200);
BENCHMARK(BM_ListStageDiffs)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareWalkOfBothHalves)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    bench_table::TimeCollector reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    // The collector is asked for seconds and the rows are labelled in milliseconds, hence the
    // factor.
    auto ms = [&](const char* name) { return reporter.seconds(name) * 1e3; };
    const double long_chain = ms("BM_ToolCallOnLongChain/iterations:200/real_time");
    const double new_chain = ms("BM_ToolCallOnNewChain/iterations:200/real_time");
    const double bare = ms("BM_BareBlobsAndTree/iterations:200/real_time");
    const double stage = ms("BM_ListStageDiffs/real_time");
    const double walk = ms("BM_BareWalkOfBothHalves/real_time");
    bench_table::print({bench_table::beside("tool-call version, 20 x 10 KB, 1,000-version chain", long_chain, new_chain,
                                            "ms", "(new chain)", bench_table::ratio_at_most(1.5)),
                        bench_table::beside("tool-call version, 20 x 10 KB, 1,000-version chain", long_chain, bare, "ms",
                                            "(bare libgit2 blobs + tree)", bench_table::ratio_at_most(3)),
                        bench_table::beside("list_stage_diffs, 200 files", stage, walk, "ms",
                                            "(bare walk of both halves)", bench_table::ratio_at_most(3))});
    return 0;
}
