// What the Linux sandbox stand-ins add to a run of /bin/true, beside bare bubblewrap with the same
// mounts and namespaces measured in the same run: bubblewrap alone, our sandbox-exec (bubblewrap
// under its tracer, which stops only on the calls that can be refused), and a whole
// `vemo-sandbox exec` (which adds the launcher and its log stream).
//
//   corvo_sandbox_bench [Google Benchmark options]

#include "figure_table.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;

// Runs a program with its output discarded; its exit status, or -1.
int run(const std::vector<std::string>& argv) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const auto& word : argv) args.push_back(const_cast<char*>(word.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// A work folder with a read-only folder inside, a stored configuration for it, and a private TMPDIR
// for the log spool; removed at exit.
struct Setup {
    fs::path root, work, store;
    std::string profile;

    Setup() {
        std::string pattern = (fs::temp_directory_path() / "corvo-sandbox-bench-XXXXXX").string();
        root = fs::canonical(::mkdtemp(pattern.data()));
        work = root / "work";
        store = root / "store";
        fs::create_directories(work / "ro");
        fs::create_directories(root / "tmp");
        ::setenv("TMPDIR", (root / "tmp").c_str(), 1);
        ::setenv("HOME", root.c_str(), 1);
        ::setenv("VEMO_SANDBOX_USE_TRASH", "0", 1);
        ::unsetenv("VEMO_SANDBOX_LOG_LEVEL");
        profile = "(version 1)\n(allow default)\n(deny file-write*)\n(allow file-write* (subpath \"" + work.string() +
                  "\"))\n(deny file-write* (subpath \"" + (work / "ro").string() + "\"))\n";
        run({VEMO_SANDBOX_BIN, "upsert-config", "--storage-path", store.string(), "--config-name", "bench",
             "--file-perm", "i:" + work.string(), "--file-perm", "ro:" + (work / "ro").string()});
    }
    ~Setup() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

Setup& setup() {
    static Setup instance;
    return instance;
}

// Median milliseconds of a run, by benchmark, for the table printed at the end.
std::map<std::string, double>& medians() {
    static std::map<std::string, double> m;
    return m;
}

void measure(benchmark::State& state, const std::string& name, const std::vector<std::string>& argv) {
    std::vector<double> ms;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        if (run(argv) != 0) {
            state.SkipWithError("the run failed");
            return;
        }
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(ms.begin(), ms.end());
    if (!ms.empty()) medians()[name] = ms[ms.size() / 2];
}

void print_table() {
    const auto& m = medians();
    auto at = [&](const char* name) {
        auto it = m.find(name);
        return it == m.end() ? 0.0 : it->second;
    };
    double bare = at("bare"), standin = at("standin"), exec = at("exec");
    std::vector<bench_table::Figure> rows;
    if (standin > 0 && bare > 0)
        rows.push_back({"sandbox-exec stand-in, /bin/true (median)", fmt::format("{:.1f} ms", standin),
                        fmt::format("{:.1f} ms (bare bubblewrap)", bare), fmt::format("{:.2f}x", standin / bare),
                        fmt::format("<= 3x bare bubblewrap; adds {:.1f} ms", standin - bare)});
    if (exec > 0 && bare > 0)
        rows.push_back({"vemo-sandbox exec /bin/true (median)", fmt::format("{:.1f} ms", exec),
                        fmt::format("{:.1f} ms (bare bubblewrap)", bare), fmt::format("{:.2f}x", exec / bare),
                        fmt::format("<= 3x bare bubblewrap; adds {:.1f} ms", exec - bare)});
    bench_table::print(rows, "target");
}

void BM_BareBubblewrap(benchmark::State& state) {
    const auto& s = setup();
    measure(state, "bare", {"bwrap", "--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc", "--bind-try", s.work.string(),
                    s.work.string(), "--ro-bind-try", (s.work / "ro").string(), (s.work / "ro").string(), "--ro-bind",
                    "/proc/sys", "/proc/sys", "--ro-bind-try", "/proc/sysrq-trigger", "/proc/sysrq-trigger",
                    "--unshare-pid", "--unshare-uts", "--unshare-ipc", "--cap-drop", "ALL", "--new-session",
                    "--die-with-parent", "--", "/bin/true"});
}
BENCHMARK(BM_BareBubblewrap)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

void BM_SandboxExecStandin(benchmark::State& state) {
    const auto& s = setup();
    measure(state, "standin", {SANDBOX_EXEC_BIN, "-p", s.profile, "/bin/true"});
}
BENCHMARK(BM_SandboxExecStandin)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

void BM_VemoSandboxExec(benchmark::State& state) {
    const auto& s = setup();
    measure(state, "exec", {VEMO_SANDBOX_BIN, "exec", "--storage-path", s.store.string(), "--config-name", "bench",
                    "--shell-path", "/bin/sh", "--command-line", "/bin/true"});
}
BENCHMARK(BM_VemoSandboxExec)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    print_table();
    return 0;
}
