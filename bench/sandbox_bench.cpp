// What the Linux sandbox stand-ins add to a run of /bin/true, beside bare bubblewrap with the same
// mounts and namespaces measured in the same run: bubblewrap alone, our sandbox-exec (bubblewrap
// under its tracer, which stops only on the calls that can be refused), and a whole
// `vemo-sandbox exec` (which adds the launcher and its log stream). Then a whole sandboxed `true`
// step of the run_command tool (its start in an IDE terminal and its status requests until the
// command has ended), with the stand-in host's terminals as the IDE, beside the launcher alone and
// the step's 60 ms target.
//
//   corvo_sandbox_bench [Google Benchmark options]

#include "figure_table.hpp"

#include "ide_host.hpp"
#include "toolcall/toolcall_test_support.hpp"
#include "workspace_commands.hpp"

#include "domain/sandbox/sandbox_cells.hpp"
#include "domain/toolcall/tool_registry.hpp"
#include "domain/toolcall/toolcall_context.hpp"
#include "domain/toolcall/tools/run_command.hpp"

#include "corvo/base/log.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <thread>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Measures process start-up and tool steps by wall clock and prints their medians in a table of
// its own. The first call of setup() makes the folders, the environment and the stored
// configuration that the later runs depend on. Three benchmarks start a program through measure
// and run; two go through measure_steps, where a WorkspaceIde thread answers the commands that the
// tool sends. Both routes leave one median per benchmark name in medians(), which print_table
// reads after the last benchmark.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// Runs a program with its output discarded; its exit status, or -1.
int run(const std::vector<std::string>& argv) {
    posix_spawn_file_actions_t actions;
    // The actions object is paired with the destroy call below, which comes before the return for
    // a failed start so that both outcomes release it.
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    // posix_spawnp wants char* but does not write to the words. The pointers borrow from argv,
    // which outlives the call.
    for (const auto& word : argv) args.push_back(const_cast<char*>(word.c_str()));
    // The argument array has to end with a null pointer.
    args.push_back(nullptr);
    pid_t pid = 0;
    // The program is looked up in PATH, which is how plain "bwrap" is found. Passing environ hands
    // the child the variables that Setup has set. The call returns an error number and not -1,
    // hence the comparison with 0.
    int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    // A child ended by a signal has no exit status and also counts as -1, so callers need to test
    // for 0 alone.
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// A work folder with a read-only folder inside, a stored configuration for it, and a private TMPDIR
// for the log spool; removed at exit.
struct Setup {
    fs::path root, work, store;
    std::string profile;

    Setup() {
        // mkdtemp replaces the X characters in place, so the pattern must be a writable string and
        // not a temporary path.
        std::string pattern = (fs::temp_directory_path() / "corvo-sandbox-bench-XXXXXX").string();
        // Resolving symbolic links here gives the profile, the stored configuration and the mounts
        // the folder's real path.
        root = fs::canonical(::mkdtemp(pattern.data()));
        work = root / "work";
        store = root / "store";
        // Creates work as well as work/ro. Both must exist before the configuration naming them is
        // stored below.
        fs::create_directories(work / "ro");
        fs::create_directories(root / "tmp");
        ::setenv("TMPDIR", (root / "tmp").c_str(), 1);
        ::setenv("HOME", root.c_str(), 1);
        ::setenv("VEMO_SANDBOX_USE_TRASH", "0", 1);
        ::unsetenv("VEMO_SANDBOX_LOG_LEVEL");
        // The profile allows everything, takes away writing, gives it back under work and takes it
        // away again under work/ro. The order goes from the general to the particular.
        profile = "(version 1)\n(allow default)\n(deny file-write*)\n(allow file-write* (subpath \"" + work.string() +
                  "\"))\n(deny file-write* (subpath \"" + (work / "ro").string() + "\"))\n";
        // Stores the same two folders under the name "bench", which BM_VemoSandboxExec asks for
        // later. It runs after the environment is set, since the child inherits TMPDIR and HOME.
        run({VEMO_SANDBOX_BIN, "upsert-config", "--storage-path", store.string(), "--config-name", "bench",
             "--file-perm", "i:" + work.string(), "--file-perm", "ro:" + (work / "ro").string()});
    }
    ~Setup() {
        // The error code overload keeps a failed removal from throwing out of a destructor.
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

Setup& setup() {
    // Built on the first call and destroyed at program exit. The benchmarks call setup() before
    // their timed loops, so making the folders is not timed.
    static Setup instance;
    return instance;
}

// Median milliseconds of a run, by benchmark, for the table printed at the end.
std::map<std::string, double>& medians() {
    // The keys are "bare", "standin", "exec", "step" and "host_step"; print_table looks them up by
    // the same spelling.
    static std::map<std::string, double> m;
    return m;
}

void measure(benchmark::State& state, const std::string& name, const std::vector<std::string>& argv) {
    std::vector<double> ms;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        // One failed run ends the benchmark without storing a median, so its figure in the table
        // is 0.
        if (run(argv) != 0) {
            state.SkipWithError("the run failed");
            return;
        }
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(ms.begin(), ms.end());
    // With 20 runs this takes ms[10], the eleventh smallest; a single slow run therefore hardly
    // moves the figure. If the benchmark is repeated, the last repetition's median replaces the
    // earlier one.
    if (!ms.empty()) medians()[name] = ms[ms.size() / 2];
}

void print_table() {
    const auto& m = medians();
    auto at = [&](const char* name) {
        auto it = m.find(name);
        // A benchmark left out by a filter or stopped by an error has no entry and reads as 0.
        return it == m.end() ? 0.0 : it->second;
    };
    double bare = at("bare"), standin = at("standin"), exec = at("exec");
    using bench_table::beside;
    const double step = at("step"), host_step = at("host_step");
    // exec serves twice: as the figure set against bare bubblewrap, and as the reference for the
    // sandboxed step. The host step has no reference, hence the 0 and the empty note.
    bench_table::print({beside("sandbox-exec stand-in, /bin/true (median)", standin, bare, "ms", "(bare bubblewrap)",
                               bench_table::ratio_at_most(3), 1),
                        beside("vemo-sandbox exec /bin/true (median)", exec, bare, "ms", "(bare bubblewrap)",
                               bench_table::ratio_at_most(3), 1),
                        beside("run_command step, sandboxed /bin/true (median)", step, exec, "ms",
                               "(vemo-sandbox exec alone)", bench_table::at_most(60, "ms"), 1),
                        beside("run_command step, /bin/true on the host (median)", host_step, 0, "ms", "",
                               bench_table::at_most(60, "ms"), 1)});
}

void BM_BareBubblewrap(benchmark::State& state) {
    const auto& s = setup();
    // bwrap applies mounts in the order given: the whole root read-only, then work writable on
    // top, then work/ro read-only again. Putting the root bind last would hide the other two.
    measure(state, "bare", {"bwrap", "--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc", "--bind-try", s.work.string(),
                    s.work.string(), "--ro-bind-try", (s.work / "ro").string(), (s.work / "ro").string(), "--ro-bind",
                    "/proc/sys", "/proc/sys", "--ro-bind-try", "/proc/sysrq-trigger", "/proc/sysrq-trigger",
                    "--unshare-pid", "--unshare-uts", "--unshare-ipc", "--cap-drop", "ALL", "--new-session",
                    "--die-with-parent", "--", "/bin/true"});
}
// Real time is needed because the work happens in a child process, which this process's CPU time
// leaves out. The fixed count gives the median its 20 samples.
BENCHMARK(BM_BareBubblewrap)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

void BM_SandboxExecStandin(benchmark::State& state) {
    const auto& s = setup();
    // The profile text itself is the argument, so this run does not use the stored configuration.
    measure(state, "standin", {SANDBOX_EXEC_BIN, "-p", s.profile, "/bin/true"});
}
BENCHMARK(BM_SandboxExecStandin)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

void BM_VemoSandboxExec(benchmark::State& state) {
    const auto& s = setup();
    // Needs the "bench" configuration that Setup wrote to the same storage path. The command goes
    // through /bin/sh as a command line and is not started directly.
    measure(state, "exec", {VEMO_SANDBOX_BIN, "exec", "--storage-path", s.store.string(), "--config-name", "bench",
                    "--shell-path", "/bin/sh", "--command-line", "/bin/true"});
}
BENCHMARK(BM_VemoSandboxExec)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

namespace bj = boost::json;
using namespace std::chrono_literals;

// measure_steps connects the session under this number and serve() polls the same one; if they
// differed, the tool's commands would go unanswered.
constexpr std::int64_t ide_conn = 951;
const std::string ide_session = "bench-run-command";

// The IDE: every command the library sends is performed by the stand-in host's workspace commands
// on the work folder, its terminals and sandbox launcher included.
class WorkspaceIde {
public:
    explicit WorkspaceIde(const fs::path& folder) : commands_(folder, settings()), thread_([this] { serve(); }) {}
    ~WorkspaceIde() {
        // The flag ends serve() after its current turn, and join() waits for that. The commands
        // are stopped last, when no thread can still call perform() on them.
        stop_ = true;
        thread_.join();
        commands_.stop_commands();
    }
    // The thread holds this object's address, so a copy would leave it working on the wrong
    // object.
    WorkspaceIde(const WorkspaceIde&) = delete;
    WorkspaceIde& operator=(const WorkspaceIde&) = delete;

private:
    // Static because the constructor calls it while commands_ is still being built.
    static corvo::host::WorkspaceSettings settings() {
        auto s = corvo::host::WorkspaceCommands::default_settings();
        s.sandbox_program = VEMO_SANDBOX_BIN;
        return s;
    }
    void serve() {
        while (!stop_) {
            // The short wait lets the loop look at stop_ again when no command arrives.
            auto call = ide_test::next_call(ide_conn, 20ms);
            if (!call) continue;
            // The first argument is expected to be a string holding JSON text. If it is not a
            // string, or its text is not an object, the command is performed with empty arguments.
            const auto* args_text = call->request.at("args").as_array().at(0).if_string();
            bj::object args;
            if (args_text)
                if (auto parsed = bj::parse(*args_text); parsed.is_object()) args = std::move(parsed.as_object());
            auto reply = commands_.perform(call->request.at("command_id").as_string(), args);
            // The call's id ties the answer to its request. A command for which perform() gives no
            // reply is answered with an error code, so the tool is not left waiting.
            ide_test::answer(ide_conn, call->id,
                             ide_test::command_reply(reply ? bj::serialize(*reply)
                                                           : std::string(R"({"code":4011,"errorMessage":"unknown"})")));
        }
    }

    corvo::host::WorkspaceCommands commands_;
    std::atomic<bool> stop_{false};
    // Declared last so that it starts last: members are built in declaration order, and serve()
    // uses commands_ and stop_ from its first turn.
    std::thread thread_;
};

// One `true` through the tool, as the agent calls it; false when it did not end with status 0.
bool run_true_step(corvo::toolcall::RunCommandTool& tool, const std::shared_ptr<corvo::toolcall::ToolcallServiceImpl>& service,
                   bool sandboxed, int serial) {
    using namespace corvo::toolcall;
    const std::string id = "tc-bench-" + std::to_string(serial);
    auto entity = std::make_shared<const ToolcallEntity>(
        new_toolcall_entity(id, "run_command", ToolcallStatus::running, "{}", "{}", "", ""));
    auto request = std::make_shared<corvo::chat::AgentContext>(ide_test::context_of(ide_session));
    request->project_id = "bench";
    auto context = build_toolcall_context(entity, request, service, nullptr, nullptr, nullptr, nullptr, 0);
    // The sandbox choice travels in the request's key-value store under a key ending in the call's
    // id, such as toolcall_run_command_in_sandbox_tc-bench-7. It must be there before tool.call
    // reads the request.
    if (sandboxed) {
        std::lock_guard lock(context->request->kv_store->m);
        context->request->kv_store->values["toolcall_run_command_in_sandbox_" + id] = "1";
    }
    auto outcome = test::run(tool.call(context, "", bj::object{{"command", "/bin/true"}, {"blocking", true}}));
    if (!outcome) return false;
    const auto* data = outcome->as_object().if_contains("data");
    // Checks the result's own fields, since a call can return a value although the command did not
    // exit with 0.
    return data && data->at("status") == "Exited" && data->at("exit_code") == 0;
}

void measure_steps(benchmark::State& state, const std::string& name, bool sandboxed) {
    const auto& s = setup();
    // A static initializer runs once, so the session is connected and the storage path set a
    // single time although two benchmarks come through here.
    static const bool connected = [&] {
        ide_test::connect_session(ide_conn, ide_session);
        corvo::sandbox_cells::set_sandbox_storage(s.store.string());
        return true;
    }();
    (void)connected;
    // Declared before the service and the tool, so it is destroyed after them and can answer for
    // as long as they exist.
    WorkspaceIde ide(s.work);
    auto service = corvo::toolcall::test::make_service();
    corvo::toolcall::RunCommandTool tool(corvo::toolcall::build_tool_definition(corvo::toolcall::ToolName::run_command).value());
    // Shared by both benchmarks and never reset, so call ids do not recur: if the sandboxed steps
    // use 1 to 20, the host steps begin at 21.
    static int serial = 0;
    std::vector<double> ms;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        if (!run_true_step(tool, service, sandboxed, ++serial)) {
            state.SkipWithError("the step failed");
            return;
        }
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(ms.begin(), ms.end());
    if (!ms.empty()) medians()[name] = ms[ms.size() / 2];
}

void BM_RunCommandSandboxedTrue(benchmark::State& state) { measure_steps(state, "step", true); }
BENCHMARK(BM_RunCommandSandboxedTrue)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

void BM_RunCommandHostTrue(benchmark::State& state) { measure_steps(state, "host_step", false); }
BENCHMARK(BM_RunCommandHostTrue)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace

int main(int argc, char** argv) {
    corvo::base::logger().set_level(spdlog::level::off);
    benchmark::Initialize(&argc, argv);
    // Initialize has removed the options it knows, so what is left is a mistyped or foreign one;
    // the program ends before any folder is made.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Comes after the benchmarks because the medians exist only then. The benchmark library's own
    // report has been printed by this point.
    print_table();
    return 0;
}
