/*
 * Checks the sandbox that new_mac_os_sandbox returns: first how configurations reach its storage
 * folder, then how exec launches a command and reports on it. The exec tests put shell scripts
 * named sandbox-exec and log in front of the PATH, so no policy is enforced and a denial seen with
 * a scripted log is text which that script printed. Scripts and tests signal each other through
 * marker files in one temporary folder. A test that needs watcher records must write the log
 * script before it calls exec, because exec starts the watcher together with the command.
 */
#include "corvo/base/runtime.hpp"
#include "corvo/sandbox/blocking.hpp"
#include "corvo/sandbox/config_json.hpp"
#include "corvo/sandbox/macos_sandbox.hpp"
#include "test_support.hpp"

#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace corvo::sandbox {
namespace {

namespace fs = std::filesystem;
using test::run;
using test::ScopedEnv;
using test::TempDir;

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison and not as an exception.
std::string read_text(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The stream is a temporary, closed at the end of its statement: the text is on disk, and no
// writer is left, before the script is made executable and run. Writing to an existing path
// replaces the old script.
void write_script(const fs::path& path, const std::string& text) {
    std::ofstream(path) << text;
    fs::permissions(path, fs::perms::owner_all);
}

// directory_iterator gives entries in no set order, so they are sorted before being compared with
// a fixed list. Hidden entries are listed too, which is how a leftover temporary file would show.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(MacOSSandboxSetup, UpsertCreatesFoldersAndReplacesTheFileAtomically) {
    TempDir dir;
    auto storage = dir.path() / "a" / "b";
    auto sandbox = new_mac_os_sandbox(storage.string());
    // Both configurations carry the name cfg, so they land in the same cfg.json; their differing
    // permissions let the comparison below tell which one was kept.
    SandboxConfig first{"cfg", {{PermissionKind::file_read_only, "/etc"}}};
    SandboxConfig second{"cfg", {{PermissionKind::network_deny, "x"}}};

    ASSERT_TRUE(run(sandbox->upsert_config(first, std::nullopt)));
    ASSERT_TRUE(run(sandbox->upsert_config(second, "secret")));
    EXPECT_EQ(read_text(storage / "cfg.json"), config_to_json(second));
    EXPECT_EQ(names_in(storage), std::vector<std::string>{"cfg.json"});

    auto check = run(sandbox->environment_check("cfg"));
    ASSERT_TRUE(check);
    EXPECT_TRUE(check->configured);
    EXPECT_TRUE(check->kernel_ready && check->dependencies_installed);
    EXPECT_FALSE(check->needs_privilege_for_deps || check->needs_privilege_for_config);
    // A name that was not stored is an answer, not an error: the result holds a value and
    // configured is false.
    EXPECT_FALSE(run(sandbox->environment_check("other"))->configured);

    // These three calls succeed and leave the stored configuration in place; uninit does not
    // remove it.
    EXPECT_TRUE(run(sandbox->install_dependency("pw")));
    EXPECT_TRUE(run(sandbox->init({})));
    EXPECT_TRUE(run(sandbox->uninit()));
    EXPECT_EQ(names_in(storage), std::vector<std::string>{"cfg.json"});
}

TEST(MacOSSandboxSetup, NamesThatLeaveTheStorageFolderAreRefused) {
    TempDir dir;
    auto storage = dir.path() / "store";
    auto sandbox = new_mac_os_sandbox(storage.string());
    // The explicit length 3 keeps the zero byte inside the name. Built from the literal alone, the
    // string would end at that byte and be the acceptable name "a".
    for (const std::string& name : std::vector<std::string>{"../escape", "a/b", "..", std::string("a\0b", 3), "/abs"}) {
        auto written = run(sandbox->upsert_config({name, {}}, std::nullopt));
        ASSERT_FALSE(written) << name;
        EXPECT_NE(written.error().message.find("invalid sandbox config name"), std::string::npos);
        // The dry run keeps /bin/sh from being started even if a name got past the check.
        // upsert_config and exec answer with an error, environment_check with configured set to
        // false.
        auto ran = run(sandbox->exec(name, "/bin/sh", {"-c", "true"}, true));
        EXPECT_FALSE(ran) << name;
        EXPECT_FALSE(run(sandbox->environment_check(name))->configured);
    }
    // From the folder store, "../escape" would have ended up here, one level higher.
    EXPECT_FALSE(fs::exists(dir.path() / "escape.json"));
    // Two dots in a row are refused even inside a single component, while the one dot of
    // "plain.name" is allowed.
    EXPECT_FALSE(run(sandbox->upsert_config({"a..b", {}}, std::nullopt)));
    EXPECT_TRUE(run(sandbox->upsert_config({"plain.name", {}}, std::nullopt)));
}

TEST(MacOSSandboxSetup, FailedUpsertLeavesNoTemporaryFile) {
    TempDir dir;
    fs::create_directories(dir.path() / "cfg.json" / "occupied");  // the rename onto it fails
    auto sandbox = new_mac_os_sandbox(dir.path().string());
    auto written = run(sandbox->upsert_config({"cfg", {}}, std::nullopt));
    ASSERT_FALSE(written);
    EXPECT_NE(written.error().message.find("os error"), std::string::npos) << written.error().message;
    // The one entry left is the folder made above, so the failure path cleaned up after itself.
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"cfg.json"});
}

TEST(MacOSSandboxSetup, SandboxExecLookupFollowsPath) {
    TempDir dir;
    {
        // Each PATH lives in its own block, so the lookup without a PATH cannot affect the one
        // with a PATH that lists no match.
        ScopedEnv path("PATH", std::nullopt);
        EXPECT_FALSE(sandbox_exec_exists());
    }
    {
        ScopedEnv path("PATH", "/nonexistent:" + dir.path().string());
        EXPECT_FALSE(sandbox_exec_exists());
        auto sandbox = new_mac_os_sandbox(dir.path().string());
        EXPECT_FALSE(run(sandbox->environment_check("x"))->supported);
        // No configuration x exists either, yet the error names sandbox-exec: the program is
        // looked up before the configuration is read, and a dry run needs it as well.
        auto ran = run(sandbox->exec("x", "/bin/sh", {}, true));
        ASSERT_FALSE(ran);
        EXPECT_EQ(ran.error().message, "sandbox-exec not found");
        EXPECT_EQ(ran.error().display(), "System error: sandbox-exec not found");
        EXPECT_EQ(ran.error().debug(), "System { message: \"sandbox-exec not found\" }");

        // An empty file without execute permission is enough, so the lookup tests for presence
        // only. It also searches anew on each call: the same PATH gave false a moment ago.
        std::ofstream(dir.path() / "sandbox-exec") << "";
        EXPECT_TRUE(sandbox_exec_exists());
    }
}

// Fake sandbox-exec and log programs, to drive exec without the real ones.
class MacOSSandboxExec : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(bin());
        // With a fake watcher, the command waits until the watcher has set its trap and written its
        // records (a full pipe holds it back until exec reads): a watcher slowed by a loaded machine
        // would otherwise be stopped before it reports everything.
        write_script(bin() / "sandbox-exec",
                     "#!/bin/sh\n"
                     "if [ -e " + (dir_.path() / "wait-for-log").string() + " ]; then\n"
                     "  i=0\n"
                     "  while [ ! -e " + log_ready().string() + " ] && [ $i -lt 1000 ]; do sleep 0.01; i=$((i+1)); done\n"
                     "  rm -f " + log_ready().string() + "\n"
                     "fi\n"
                     "while [ \"$1\" != \"--\" ]; do shift; done\nshift\nexec \"$@\"\n");
        // The scripts come first, but the system folders must stay: the scripts and test commands
        // use sleep, rm and env.
        path_.emplace("PATH", bin().string() + ":/usr/bin:/bin");
        sandbox_ = new_mac_os_sandbox((dir_.path() / "store").string());
        ASSERT_TRUE(run(sandbox_->upsert_config({"cfg", {{PermissionKind::file_inherit_user, "/tmp"}}}, std::nullopt)));
    }

    fs::path bin() const { return dir_.path() / "bin"; }
    // Created by the log script once its last record is written, removed by the sandbox-exec
    // script before the command runs.
    fs::path log_ready() const { return dir_.path() / "log-ready"; }

    // The file wait-for-log switches on the waiting loop in the sandbox-exec script, so tests that
    // do not call this run without that delay.
    void fake_log(int records) {
        std::ofstream(dir_.path() / "wait-for-log") << "";
        // The closing bracket is printed by the trap, so the JSON array is complete only after the
        // watcher has been interrupted. With two records the output is the filter line, "[",
        // record 0, a comma, record 1, and "]" on the interrupt; with none it is "[" and "]", an
        // empty array.
        write_script(bin() / "log",
                     "#!/bin/sh\n"
                     "trap 'echo \"]\"; exit 0' INT\n"
                     "echo 'Filtering the log data'\n"
                     "printf '['\n"
                     "i=0\n"
                     "while [ $i -lt " + std::to_string(records) + " ]; do\n"
                     "  [ $i -gt 0 ] && printf ','\n"
                     "  printf '{\"eventMessage\":\"Sandbox: deny(1) file-write-create /tmp/denied-%d\"}\\n' $i\n"
                     "  i=$((i+1))\n"
                     "done\n"
                     ": > " + log_ready().string() + "\n"
                     "while :; do sleep 0.02; done\n");
    }

    // Runs a shell command for real (the false turns the dry run off) under the configuration cfg
    // stored by SetUp. The result may hold an error, so check it before reading a field.
    SandboxResult<SandboxExecResult> exec(const std::string& command, ExecEnvironment env = {}) {
        return run(sandbox_->exec("cfg", "/bin/sh", {"-c", command}, false, std::move(env)));
    }

    // Members are destroyed in reverse order: the sandbox goes first, then the PATH setting, and
    // last the folder both refer to.
    TempDir dir_;
    std::optional<ScopedEnv> path_;
    SandboxHandle sandbox_;
};

TEST_F(MacOSSandboxExec, DryRunBuildsTheCommandLineOnly) {
    auto result = run(sandbox_->exec("cfg", "/bin/zsh", {}, true));
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->exit_code, 0);
    EXPECT_EQ(result->signal, 0);
    EXPECT_FALSE(result->hit_restricted);
    EXPECT_FALSE(result->access_restricted_resources);
    ASSERT_TRUE(result->dry_run_log);
    EXPECT_TRUE(result->dry_run_log->starts_with("sandbox-exec -p '(version 1)\n"));
    EXPECT_NE(result->dry_run_log->find("(allow file-write* (subpath \"/tmp\"))\n"), std::string::npos);
    // The space after the program is written even when no arguments follow.
    EXPECT_TRUE(result->dry_run_log->ends_with("' /bin/zsh ")) << *result->dry_run_log;
}

TEST_F(MacOSSandboxExec, MissingOrBrokenConfiguration) {
    auto missing = run(sandbox_->exec("nope", "/bin/sh", {}, true));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "sandbox config nope not found");

    // Written straight into the store, since upsert_config would produce a complete file. The JSON
    // itself is well formed; only the field is absent.
    std::ofstream(dir_.path() / "store" / "bad.json") << "{\"name\": \"bad\"}";
    auto broken = run(sandbox_->exec("bad", "/bin/sh", {}, true));
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().message, "missing field `permission`");

    // In UTF-8 the byte 0xE9 must be followed by continuation bytes, and here a quote follows.
    // Both fields are present, so the encoding is the only thing to reject.
    std::ofstream(dir_.path() / "store" / "latin.json") << "{\"name\": \"\xe9\", \"permission\": []}";
    auto latin = run(sandbox_->exec("latin", "/bin/sh", {}, true));
    ASSERT_FALSE(latin);
    EXPECT_EQ(latin.error().message, "stream did not contain valid UTF-8");
}

TEST_F(MacOSSandboxExec, ExitCodesAndSignalsWithoutAWatcher) {
    // No "log" on PATH: the command still runs and the exit code decides hit_restricted.
    struct Case {
        std::string command;
        int exit_code;
        int signal;
    };
    // $$ is the shell that took the place of the sandbox-exec script, so the signal ends the very
    // process exec waits for. Such an end is reported as exit code -1 plus the signal number.
    for (const Case& c : {Case{"exit 0", 0, 0}, Case{"exit 3", 3, 0}, Case{"kill -TERM $$", -1, SIGTERM},
                          Case{"kill -KILL $$", -1, SIGKILL}}) {
        auto result = exec(c.command);
        ASSERT_TRUE(result) << result.error().message;
        EXPECT_EQ(result->exit_code, c.exit_code) << c.command;
        EXPECT_EQ(result->signal, c.signal) << c.command;
        EXPECT_EQ(result->hit_restricted, c.exit_code != 0) << c.command;
        // No list at all means that nothing was observed; an empty list would mean a watcher
        // reported no denial.
        EXPECT_FALSE(result->access_restricted_resources) << c.command;
        EXPECT_FALSE(result->dry_run_log);
    }
}

// A running command holds no thread of the blocking pool: with a pool of one thread, a command
// that waits for a second one, started while the first runs, still sees it (it gives up after
// about five seconds).
TEST_F(MacOSSandboxExec, RunningCommandsHoldNoBlockingThread) {
    const std::string marker = (dir_.path() / "second-ran").string();
    boost::asio::io_context io;
    base::BlockingPool one(1);
    use_blocking_pool(one);
    std::vector<SandboxResult<SandboxExecResult>> results;
    auto start = [&](std::string command) {
        // Both completions run on the one thread inside io.run(), so results needs no lock.
        boost::asio::co_spawn(io, sandbox_->exec("cfg", "/bin/sh", {"-c", std::move(command)}, false),
                              [&](std::exception_ptr, SandboxResult<SandboxExecResult> result) {
                                  results.push_back(std::move(result));
                              });
    };
    // The last test sets the exit code: 0 if the marker turned up, 1 if the loop gave up after 500
    // turns.
    start("i=0; while [ ! -e " + marker + " ] && [ $i -lt 500 ]; do sleep 0.01; i=$((i+1)); done; [ -e " + marker + " ]");
    // The delay lets the first command get going, so the second really has to start beside it.
    boost::asio::steady_timer later(io, std::chrono::milliseconds(300));
    later.async_wait([&](boost::system::error_code) { start(": > " + marker); });
    io.run();
    // The shared pool must be back in place before "one" is destroyed at the end of the test, or
    // later calls would use a dead pool.
    use_blocking_pool(base::task_runtime().blocking_pool());
    ASSERT_EQ(results.size(), 2u);
    for (const auto& result : results) {
        ASSERT_TRUE(result) << result.error().message;
        EXPECT_EQ(result->exit_code, 0);
    }
}

TEST_F(MacOSSandboxExec, LargeWatcherOutputIsReadWhileTheCommandRuns) {
    // Each record takes about 70 bytes, so the whole comes to some 200 KB.
    fake_log(3000);  // far more than a pipe holds
    auto result = exec("sleep 0.3; exit 0");
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->exit_code, 0);
    // The command exited with 0, so this comes from the report and not from the exit code.
    EXPECT_TRUE(result->hit_restricted);
    ASSERT_TRUE(result->access_restricted_resources);
    // All of it was read: the paths past the report's bound are counted.
    ASSERT_EQ(result->access_restricted_resources->size(), report_path_limit);
    // The list keeps the earliest paths in their order: numbering starts at 0, so the last one
    // kept is the limit minus one.
    EXPECT_EQ(std::get<FileWrite>(result->access_restricted_resources->back()).path,
              "/tmp/denied-" + std::to_string(report_path_limit - 1));
    EXPECT_EQ(result->omitted_restricted_resources, 3000 - report_path_limit);
}

// The command starts once the watcher has written its first line; a watcher that writes nothing
// until it is stopped holds the command back only for a bounded time, and its output still counts.
TEST_F(MacOSSandboxExec, TheCommandWaitsForTheWatchersFirstLine) {
    const fs::path marker = dir_.path() / "watching";
    // The marker appears only after a short sleep and just before the first line. A command
    // started without waiting would most likely miss it and exit with 9. As fake_log is not used
    // here, the waiting is done by exec itself.
    write_script(bin() / "log",
                 "#!/bin/sh\n"
                 "trap 'echo \"[]\"; exit 0' INT\n"
                 "sleep 0.02\n"
                 ": > " + marker.string() + "\n"
                 "echo 'Filtering the log data'\n"
                 "while :; do sleep 0.02; done\n");
    auto watched = exec("test -e " + marker.string() + " || exit 9");
    ASSERT_TRUE(watched) << watched.error().message;
    EXPECT_EQ(watched->exit_code, 0);
    ASSERT_TRUE(watched->access_restricted_resources);
    EXPECT_TRUE(watched->access_restricted_resources->empty());

    // This watcher stays silent until the interrupt, then prints a whole array with one denial.
    write_script(bin() / "log",
                 "#!/bin/sh\n"
                 "trap 'printf \"[{\\\"eventMessage\\\":\\\"Sandbox: deny(1) file-write-create /tmp/late\\\"}]\"; exit 0' INT\n"
                 "while :; do sleep 0.02; done\n");
    auto silent = exec("exit 0");
    ASSERT_TRUE(silent) << silent.error().message;
    EXPECT_TRUE(silent->hit_restricted);
    ASSERT_TRUE(silent->access_restricted_resources);
    ASSERT_EQ(silent->access_restricted_resources->size(), 1u);
    EXPECT_EQ(std::get<FileWrite>(silent->access_restricted_resources->front()).path, "/tmp/late");
}

TEST_F(MacOSSandboxExec, EmptyReportAndChildEnvironment) {
    fake_log(0);
    auto out = dir_.path() / "env.txt";
    // The command fails by itself with exit code 4. A complete report without denials outweighs
    // that, so hit_restricted is false here, whereas without a watcher a non-zero code sets it.
    auto result = exec("printf %s \"$CORVO_TEST_VALUE\" > " + out.string() + "; exit 4",
                       {{"CORVO_TEST_VALUE", "from the block"}});
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->exit_code, 4);
    EXPECT_FALSE(result->hit_restricted);
    ASSERT_TRUE(result->access_restricted_resources);
    EXPECT_TRUE(result->access_restricted_resources->empty());
    EXPECT_EQ(read_text(out), "from the block");
    // The extra variables go to the child alone; the calling process is left unchanged.
    EXPECT_EQ(std::getenv("CORVO_TEST_VALUE"), nullptr);
}

}  // namespace
}  // namespace corvo::sandbox

namespace corvo::sandbox {
namespace {

TEST_F(MacOSSandboxExec, ChildrenNeverInheritTheLibrarySecrets) {
    fake_log(0);
    // These are set in the test's own process, from which a child would normally inherit them.
    ScopedEnv material("CORVO_DB_KEY_MATERIAL", "material-secret");
    ScopedEnv salt("CORVO_DB_KEY_SALT", "00112233445566778899aabbccddeeff");
    ScopedEnv ws("CORVO_WS_TOKEN", "ws-secret");
    ScopedEnv legacy("S_J_10_Y", "legacy-secret");
    ScopedEnv openrouter("OPENROUTER_API_KEY", "sk-or-secret");
    ScopedEnv deepseek("DEEPSEEK_API_KEY", "sk-ds-secret");
    ScopedEnv plain("CORVO_TEST_PLAIN", "passes");
    auto out = dir_.path() / "env.txt";
    // a secret handed in again with the command's own variables is dropped too
    auto result = exec("env > " + out.string(), {{"CORVO_WS_TOKEN", "given-again"}, {"CORVO_TEST_EXTRA", "added"}});
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->exit_code, 0);
    auto env = read_text(out);
    // The two harmless variables prove that the environment is filtered by name and not simply
    // emptied.
    EXPECT_NE(env.find("CORVO_TEST_PLAIN=passes\n"), std::string::npos) << env;
    EXPECT_NE(env.find("CORVO_TEST_EXTRA=added\n"), std::string::npos) << env;
    // The search is for the name, not the value, so a variable passed on with an empty value would
    // fail too.
    for (const char* name : {"CORVO_DB_KEY_MATERIAL", "CORVO_DB_KEY_SALT", "CORVO_WS_TOKEN", "S_J_10_Y",
                             "OPENROUTER_API_KEY", "DEEPSEEK_API_KEY"})
        EXPECT_EQ(env.find(name), std::string::npos) << name << " in\n" << env;
    // the library's own process keeps them
    EXPECT_STREQ(std::getenv("CORVO_DB_KEY_MATERIAL"), "material-secret");
}

}  // namespace
}  // namespace corvo::sandbox
