/*
 * Runs the built launcher as a child process and checks what a caller sees: exit status, both
 * output streams and files on disk. The fixture gives a test its own directory tree, and its
 * helpers build argument lists that pass through one function, which also fixes the environment
 * defaults. Rules reach a run through the store, so a configuration has to be written with
 * upsert-config before exec can use it. A test then reads the profile a dry run prints, or runs a
 * real command and compares the disk with the reported denials.
 */
#include "program_runner.hpp"

#include "corvo/sandbox/config_json.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace corvo::vemo_sandbox {
namespace {

namespace fs = std::filesystem;
using test::ProgramResult;
using test::read_text;
using test::run_program;

class Launcher : public ::testing::Test {
protected:
    // Creates the work and home folders but not the store. UsageErrorsAndHelp relies on that: a
    // store that exists after its calls would mean a rejected command had written something.
    void SetUp() override {
        // mkdtemp replaces the six X characters in place, so the pattern has to be a writable
        // string and not a literal.
        std::string pattern = (fs::temp_directory_path() / "corvo-launcher-XXXXXX").string();
        root_ = ::mkdtemp(pattern.data());
        // The temporary directory may be reached through a symlink. The tests compare paths as
        // text with the launcher's output, so the root is resolved once, before the other paths
        // are built from it.
        root_ = fs::canonical(root_);
        store_ = root_ / "store";
        work_ = root_ / "work";
        fs::create_directories(work_ / "ro");
        fs::create_directories(root_ / "home");
    }
    void TearDown() override { fs::remove_all(root_); }

    // An entry of std::nullopt in env removes the variable from the child's environment, which
    // differs from setting it to an empty string.
    ProgramResult launch(std::vector<std::string> args, std::map<std::string, std::optional<std::string>> env = {},
                         const std::string& input = {}) {
        args.insert(args.begin(), VEMO_SANDBOX_BIN);
        // try_emplace leaves an entry the caller passed untouched, so these three are only
        // defaults. They keep a log level or a home folder from the developer's own shell out of
        // the results, and leave the trash handling off unless a test sets it to "1".
        env.try_emplace("VEMO_SANDBOX_LOG_LEVEL", std::nullopt);
        env.try_emplace("VEMO_SANDBOX_USE_TRASH", "0");
        env.try_emplace("HOME", (root_ / "home").string());
        return run_program(args, env, input);
    }

    // perms holds complete flag and value pairs, such as "--file-perm", "ro:/etc", and is appended
    // unchanged. The result is not checked here, because some tests expect a refusal.
    ProgramResult upsert(const std::string& name, std::vector<std::string> perms) {
        std::vector<std::string> args = {"upsert-config", "--storage-path", store_.string(), "--config-name", name};
        args.insert(args.end(), perms.begin(), perms.end());
        return launch(args);
    }

    // Takes no permissions: the rules come from the configuration stored under name. With dry_run
    // the launcher prints the sandbox command line instead of running it.
    ProgramResult exec(const std::string& name, const std::string& shell, const std::string& command,
                       std::map<std::string, std::optional<std::string>> env = {}, bool dry_run = false) {
        std::vector<std::string> args = {"exec",         "--storage-path", store_.string(), "--config-name", name,
                                         "--shell-path", shell,            "--command-line", command};
        if (dry_run) args.push_back("--dry-run");
        return launch(args, std::move(env));
    }

    // The usual rules: the work folder is writable, its "ro" folder is not.
    void standard_config() {
        // The read-only folder lies inside the writable one, so tests using this configuration
        // also cover a narrow rule that has to win over a wider one.
        auto r = upsert("std", {"--file-perm", "i:" + work_.string(), "--file-perm", "ro:" + (work_ / "ro").string()});
        ASSERT_EQ(r.status, 0) << r.err;
    }

    fs::path root_, store_, work_;
};

TEST_F(Launcher, UsageErrorsAndHelp) {
    auto none = launch({});
    EXPECT_EQ(none.status, 2);
    EXPECT_TRUE(none.out.empty());
    EXPECT_NE(none.err.find("Usage: vemo-sandbox <COMMAND>"), std::string::npos);

    auto help = launch({"help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("A lightweight terminal sandbox executor"), std::string::npos);

    // Several required options are absent here, but only the mention of --config-name is checked.
    auto missing = launch({"exec", "--storage-path", store_.string(), "--dry-run"});
    EXPECT_EQ(missing.status, 2);
    EXPECT_NE(missing.err.find("--config-name <CONFIG_NAME>"), std::string::npos);

    auto bad_perm = upsert("c", {"--file-perm", "/x"});
    EXPECT_EQ(bad_perm.status, 2);
    EXPECT_NE(bad_perm.err.find("Invalid format '/x'. Expected 'type:path'"), std::string::npos);
    // No call above may create the store, not even the upsert whose permission lacks the "type:"
    // part: arguments are rejected before anything is written.
    EXPECT_FALSE(fs::exists(store_));
}

TEST_F(Launcher, UpsertConfigPrintsAndWritesTheConfiguration) {
    // The order is part of the check. The network rule is given before --file-perm-readonly, yet
    // in the JSON it follows the three file rules, and the printed list, which covers paths only,
    // leaves it out.
    auto r = upsert("work", {"--file-perm", "ro:/etc", "--file-perm", "i:" + work_.string(), "--net-perm",
                             "allow:example.com", "--file-perm-readonly", "/var"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "VEMO Sandbox: Config work successfully\n"
                     "  path permission:\n"
                     "    - ReadOnly(\n    \"/etc\",\n)\n"
                     "    - Inherit(\n    \"" + work_.string() + "\",\n)\n"
                     "    - ReadOnly(\n    \"/var\",\n)\n");
    EXPECT_EQ(read_text(store_ / "work.json"),
              "{\n  \"name\": \"work\",\n  \"permission\": [\n    {\n      \"file_read_only\": \"/etc\"\n    },\n"
              "    {\n      \"file_inherit_user\": \"" + work_.string() + "\"\n    },\n"
              "    {\n      \"file_read_only\": \"/var\"\n    },\n"
              "    {\n      \"network_allow\": \"example.com\"\n    }\n  ]\n}");

    // Without permissions the heading is still printed, and the array is written as [] on one
    // line.
    auto empty = upsert("empty", {});
    EXPECT_EQ(empty.out, "VEMO Sandbox: Config empty successfully\n  path permission:\n");
    EXPECT_EQ(read_text(store_ / "empty.json"), "{\n  \"name\": \"empty\",\n  \"permission\": []\n}");

    // The password arrives on standard input, since --password is a bare flag. It must not end up
    // in the stored configuration.
    auto checked = launch({"upsert-config", "--storage-path", store_.string(), "--config-name", "chk",
                           "--check-and-recovery-env", "--password"},
                          {}, "hunter2\nrest");
    EXPECT_EQ(checked.status, 0) << checked.err;
    EXPECT_TRUE(fs::exists(store_ / "chk.json"));
    EXPECT_EQ(read_text(store_ / "chk.json").find("hunter2"), std::string::npos);

    // Joined to the store path, this name would lead to escape.json in the root folder, which is
    // why that path is checked below. The status is 1 and not 2: the arguments parse, and the name
    // is refused afterwards.
    auto escape = upsert("../escape", {});
    EXPECT_EQ(escape.status, 1);
    EXPECT_EQ(escape.err, "Error: System { message: \"invalid sandbox config name \\\"../escape\\\": it must not "
                          "contain '/', '..' or NUL\" }\n");
    EXPECT_FALSE(fs::exists(root_ / "escape.json"));
}

TEST_F(Launcher, UpsertConfigRefusesWhenTheSandboxIsMissing) {
    // A copy of the launcher without its stand-ins beside it, on a PATH without sandbox-exec.
    fs::create_directories(root_ / "alone" / "bin");
    fs::copy_file(VEMO_SANDBOX_BIN, root_ / "alone" / "bin" / "vemo-sandbox");
    // Calls run_program directly because launch() puts the regular binary first in the argument
    // list.
    auto r = run_program({(root_ / "alone" / "bin" / "vemo-sandbox").string(), "upsert-config", "--storage-path",
                          store_.string(), "--config-name", "c", "--check-and-recovery-env"},
                         {{"PATH", "/nonexistent"}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "VEMO Sandbox Error: Sandbox is not supported on this system\n");
    EXPECT_FALSE(fs::exists(store_ / "c.json"));

    // Configuration "c" was never stored, yet the error names sandbox-exec: the program is looked
    // up before a missing configuration is reported.
    auto exec = run_program({(root_ / "alone" / "bin" / "vemo-sandbox").string(), "exec", "--storage-path",
                             store_.string(), "--config-name", "c", "--shell-path", "/bin/sh", "--command-line", "true"},
                            {{"PATH", "/nonexistent"}, {"VEMO_SANDBOX_USE_TRASH", "1"}});
    EXPECT_EQ(exec.status, 1);
    EXPECT_EQ(exec.err, "Error: System { message: \"sandbox-exec not found\" }\n");
    EXPECT_FALSE(fs::exists(store_ / "trash_rm_scripts"));  // removed although exec failed
}

TEST_F(Launcher, EnvironmentCheckAndParamsLine) {
    standard_config();
    // The parameter line goes to standard error, so the check result on standard output stays the
    // same at this log level.
    auto r = launch({"environment-check", "--storage-path", store_.string(), "--config-name", "std"},
                    {{"VEMO_SANDBOX_LOG_LEVEL", "debug"}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "VEMO Sandbox environment check result:\nEnvironmentCheckResult {\n    supported: true,\n"
                     "    kernel_ready: true,\n    dependencies_installed: true,\n    needs_privilege_for_deps: "
                     "false,\n    needs_privilege_for_config: false,\n    configured: true,\n}\n");
    EXPECT_EQ(r.err, "VEMO Sandbox params: Cli { command: EnvironmentCheck { storage_path: \"" + store_.string() +
                         "\", config_name: \"std\" } }\n");

    // The level is matched by exact case: "DEBUG" prints no parameter line. An unknown
    // configuration is no error here, it only turns configured to false.
    auto quiet = launch({"environment-check", "--storage-path", store_.string(), "--config-name", "nope"},
                        {{"VEMO_SANDBOX_LOG_LEVEL", "DEBUG"}});
    EXPECT_EQ(quiet.err, "");
    EXPECT_NE(quiet.out.find("configured: false,\n}\n"), std::string::npos);

    // Empty input is accepted even though --password is given.
    auto install = launch({"install-dependency", "--storage-path", store_.string(), "--password"}, {}, "");
    EXPECT_EQ(install.status, 0);
    EXPECT_EQ(install.out, "");
}

TEST_F(Launcher, DryRunProfiles) {
    // A quote and a backslash would end or alter a string in the profile, so both have to come out
    // escaped: we"ird\dir becomes we\"ird\\dir.
    std::string odd = (work_ / "we\"ird\\dir").string();
    fs::create_directories(odd);
    struct Case {
        std::vector<std::string> perms;
        std::vector<std::string> expected_lines;
        std::vector<std::string> absent_lines;
    };
    // Each case lists permissions, text the profile must contain and text it must not. A read-only
    // rule for "/" adds no deny line of its own, a path with ".." is kept as written, and a denied
    // network address does not appear in the profile.
    for (const Case& c : std::vector<Case>{
             {{"--file-perm", "i:" + work_.string()}, {"(allow file-write* (subpath \"" + work_.string() + "\"))"}, {"(deny file-write* (subpath"}},
             {{"--file-perm", "ro:/"}, {}, {"(deny file-write* (subpath"}},
             {{"--file-perm", "ro:/etc", "--file-perm", "ro:/no/such/../dir"},
              {"(deny file-write* (subpath \"/etc\") (with message \"VEMO-SBX-", "(deny file-write* (subpath \"/no/such/../dir\")"},
              {}},
             {{"--file-perm", "i:" + odd},
              {"(allow file-write* (subpath \"" + work_.string() + "/we\\\"ird\\\\dir\"))"},
              {}},
             {{"--net-perm", "deny:10.0.0.1"}, {"(allow file-write* (regex \"^/dev/pty.*\"))"}, {"10.0.0.1", "(allow file-write* (subpath"}},
         }) {
        // The same name is used for each case, so an upsert has to replace the stored rules and
        // not add to them. The last case shows it: the writable path of the case before must be
        // gone.
        ASSERT_EQ(upsert("dry", c.perms).status, 0);
        auto r = exec("dry", "/bin/sh", "echo hi", {}, true);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(r.out.starts_with("VEMO Sandbox dry run log:\nsandbox-exec -p '(version 1)\n(allow default)\n"));
        EXPECT_TRUE(r.out.ends_with("' /bin/sh -c echo hi\n")) << r.out;
        for (const auto& line : c.expected_lines) EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
        for (const auto& line : c.absent_lines) EXPECT_EQ(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    }

    // The shell's file name selects the arguments: this one gets -NoProfile before -c, where
    // /bin/sh gets -c alone.
    auto pwsh = exec("dry", "/usr/local/bin/PowerShell", "Get-Item .", {}, true);
    EXPECT_TRUE(pwsh.out.ends_with("' /usr/local/bin/PowerShell -NoProfile -c Get-Item .\n")) << pwsh.out;
}

TEST_F(Launcher, CommandFromTheEnvironment) {
    standard_config();
    // The literal <by-env> tells the launcher to take the command from VEMO_SANDBOX_COMMAND_LINE.
    // An unset variable is an error, while an empty one, tried next, counts as an empty command.
    auto missing = exec("std", "/bin/sh", "<by-env>", {{"VEMO_SANDBOX_COMMAND_LINE", std::nullopt}});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "VEMO Sandbox Error: VEMO_SANDBOX_COMMAND_LINE environment variable is not set\n");

    auto empty = exec("std", "/bin/sh", "<by-env>", {{"VEMO_SANDBOX_COMMAND_LINE", ""}}, true);
    EXPECT_EQ(empty.status, 0);
    EXPECT_TRUE(empty.out.ends_with("' /bin/sh -c \n")) << empty.out;

    // With no denial the command's own exit status is passed on, here 5.
    auto ran = exec("std", "/bin/sh", "<by-env>", {{"VEMO_SANDBOX_COMMAND_LINE", "echo from-env; exit 5"}});
    EXPECT_EQ(ran.status, 5);
    EXPECT_EQ(ran.out, "from-env\n");

    auto unknown = exec("nope", "/bin/sh", "true");
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(unknown.err, "Error: System { message: \"sandbox config nope not found\" }\n");
}

TEST_F(Launcher, RealRunsEnforceAndReportTheRules) {
    standard_config();
    // The command ends with exit 0, so status 1 comes from the launcher, which turns a success
    // with denied writes into a failure. The /etc path is named in no rule: a write outside the
    // granted folders is refused by default, and both paths are reported in the order they were
    // tried.
    auto denied = exec("std", "/bin/sh",
                       "echo ok > " + (work_ / "ok.txt").string() + "; echo no > " + (work_ / "ro" / "no.txt").string() +
                           "; echo no > /etc/corvo-sandbox-test; exit 0");
    EXPECT_EQ(denied.status, 1);
    EXPECT_EQ(read_text(work_ / "ok.txt"), "ok\n");
    EXPECT_FALSE(fs::exists(work_ / "ro" / "no.txt"));
    EXPECT_FALSE(fs::exists("/etc/corvo-sandbox-test"));
    EXPECT_NE(denied.err.find("VEMO Sandbox Error: hit restricted\n  Not allow operate files: " +
                              (work_ / "ro" / "no.txt").string() + ", /etc/corvo-sandbox-test\n  Hint: You can "
                              "configure sandbox rules via Settings -> Conversation -> Custom Sandbox Configuration.\n"),
              std::string::npos)
        << denied.err;

    // A command that fails by itself keeps its status, 7, although a denial is reported too. The
    // relative ro/sub has to appear as an absolute path.
    auto failing = exec("std", "/bin/bash", "cd " + work_.string() + " && mkdir ro/sub; exit 7");
    EXPECT_EQ(failing.status, 7);
    EXPECT_NE(failing.err.find("  Not allow operate files: " + (work_ / "ro" / "sub").string() + "\n"), std::string::npos)
        << failing.err;

    // A failing command without a denied write must not be blamed on the sandbox.
    auto clean = exec("std", "/bin/sh", "echo fine > " + (work_ / "fine.txt").string() + "; exit 3");
    EXPECT_EQ(clean.status, 3);
    EXPECT_EQ(clean.err.find("hit restricted"), std::string::npos) << clean.err;

    // $$ is the shell's own process, so the shell dies from the signal. The launcher reports 255
    // for this and not the 143 (128 + 15) a shell would give.
    auto killed = exec("std", "/bin/sh", "kill -TERM $$");
    EXPECT_EQ(killed.status, 255);
}

// A caller without PATH: the sandbox and the command's shell fall back to the system's default search.
TEST_F(Launcher, RunsWithoutPath) {
    standard_config();
    for (const std::string shell : {"/bin/sh", "/bin/bash"}) {
        // ls proves that programs are still found, and the refused write proves that the sandbox
        // is in force. The closing exit 0 makes sure that status 1 stems from the denial.
        auto r = exec("std", shell, "ls -d / && (echo x > " + (work_ / "ro" / "f").string() + "); exit 0",
                      {{"PATH", std::nullopt}});
        EXPECT_EQ(r.status, 1) << shell << "\n" << r.err;
        EXPECT_EQ(r.out, "/\n") << shell << "\n" << r.err;
        EXPECT_NE(r.err.find("Not allow operate files: " + (work_ / "ro" / "f").string()), std::string::npos) << r.err;
    }
}

TEST_F(Launcher, RmMovesFilesToTheTrash) {
    standard_config();
    // This home lies below the work folder, so the standard rules already allow writes to its
    // .Trash.
    fs::path home = work_ / "home";
    fs::create_directories(home / ".Trash");
    // Occupies the name a.txt in the Trash, so the file removed below has to take another name and
    // leave this one as it is.
    std::ofstream(home / ".Trash" / "a.txt") << "older";
    for (const std::string shell : {"/bin/sh", "/bin/bash"}) {
        std::ofstream(work_ / "a.txt") << "new";
        std::ofstream(work_ / "b") << "b";
        std::ofstream(work_ / "x1") << "x";
        fs::create_directories(work_ / "dir" / "inner");
        // The && chain reaches its last rm only if "rm b missing" returns 0, so the replacement
        // prints an error for a missing file and still succeeds. -f silences the message for
        // "gone". The quoted x* is taken as a literal name, and x1 must survive.
        auto r = exec("std", shell,
                      "cd " + work_.string() + " && rm -rf a.txt dir && rm b missing && rm -f gone && rm 'x*'; echo $?",
                      {{"VEMO_SANDBOX_USE_TRASH", "1"}, {"HOME", home.string()}});
        EXPECT_EQ(r.status, 0) << shell << r.err;
        EXPECT_EQ(r.out, "0\n") << shell;
        EXPECT_EQ(r.err, "rm: missing: No such file or directory\nrm: x*: No such file or directory\n") << shell;
        EXPECT_FALSE(fs::exists(work_ / "a.txt")) << shell;
        EXPECT_FALSE(fs::exists(work_ / "dir")) << shell;
        EXPECT_TRUE(fs::exists(work_ / "x1")) << shell;
        EXPECT_TRUE(fs::exists(home / ".Trash" / "dir" / "inner")) << shell;
        EXPECT_EQ(read_text(home / ".Trash" / "a.txt"), "older");
        // The new name keeps the extension and starts with "a_". At least one is asked for, since
        // the file from the first shell is still there when the second one runs.
        int renamed = 0;
        for (const auto& entry : fs::directory_iterator(home / ".Trash")) {
            std::string name = entry.path().filename().string();
            if (name.starts_with("a_") && name.ends_with(".txt")) ++renamed;
        }
        EXPECT_GE(renamed, 1) << shell;
        EXPECT_FALSE(fs::exists(store_ / "trash_rm_scripts")) << shell;
        // Frees these names for the next shell, whose dir is again expected under its plain name.
        fs::remove_all(home / ".Trash" / "dir");
        fs::remove_all(home / ".Trash" / "b");
    }
}

// Names that meet in the Trash within one second (within one shell or across runs) each get a
// target of their own: no removed file replaces another.
TEST_F(Launcher, RmKeepsEveryFileOfTheSameNameInTheTrash) {
    standard_config();
    fs::path home = work_ / "home";
    fs::create_directories(home / ".Trash");
    std::vector<std::string> shells = {"/bin/sh", "/bin/bash"};
    // These shells are optional on a machine, so they join the test only where they are installed.
    for (const char* other : {"/usr/bin/zsh", "/usr/bin/fish"}) {
        if (fs::exists(other)) shells.emplace_back(other);
    }
    for (const std::string& shell : shells) {
        // Builds one rm call with eight operands, 0/x.txt 0/plain 1/x.txt and so on, so each of
        // the two names collides within a single run. The Trash is not emptied between shells,
        // which adds collisions across runs. "plain" covers names without an extension.
        std::string command = "cd " + work_.string() + " && rm";
        for (int i = 0; i < 4; ++i) {
            fs::create_directories(work_ / std::to_string(i));
            std::ofstream(work_ / std::to_string(i) / "x.txt") << shell << i;
            std::ofstream(work_ / std::to_string(i) / "plain") << shell << i;
            command += " " + std::to_string(i) + "/x.txt " + std::to_string(i) + "/plain";
        }
        auto r = exec("std", shell, command, {{"VEMO_SANDBOX_USE_TRASH", "1"}, {"HOME", home.string()}});
        EXPECT_EQ(r.status, 0) << shell << r.err;
    }
    // The names chosen in the Trash are not predictable, so contents are compared. A multiset is
    // needed because x.txt and plain hold the same text: with two shells it must hold 16 entries,
    // "/bin/sh0" twice among them.
    std::multiset<std::string> kept;
    for (const auto& entry : fs::directory_iterator(home / ".Trash")) kept.insert(read_text(entry.path()));
    std::multiset<std::string> expected;
    for (const std::string& shell : shells) {
        for (int i = 0; i < 4; ++i) expected.insert({shell + std::to_string(i), shell + std::to_string(i)});
    }
    EXPECT_EQ(kept, expected);
}

// A home without a Trash folder: the sandbox can only grant one that exists, so the launcher
// makes it before the command starts.
TEST_F(Launcher, RmMovesFilesIntoATrashFolderThatWasMissing) {
    const fs::path home = root_ / "home";
    // This home is outside the work folder, so .Trash needs a rule of its own. The rule is
    // accepted while the folder does not exist, and storing it must not create the folder, as the
    // assertion below checks.
    auto r = upsert("trash", {"--file-perm", "i:" + work_.string(), "--file-perm", "i:" + (home / ".Trash").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_FALSE(fs::exists(home / ".Trash"));
    std::ofstream(work_ / "a.txt") << "new";
    auto ran = exec("trash", "/bin/bash", "cd " + work_.string() + " && rm a.txt; echo $?",
                    {{"VEMO_SANDBOX_USE_TRASH", "1"}, {"HOME", home.string()}});
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ran.out, "0\n") << ran.err;
    EXPECT_FALSE(fs::exists(work_ / "a.txt"));
    EXPECT_EQ(read_text(home / ".Trash" / "a.txt"), "new");
    // The folder has to be private to its owner, mode 0700. The mask drops special bits such as
    // setgid, which a new directory may inherit from its parent.
    EXPECT_EQ(fs::status(home / ".Trash").permissions() & fs::perms::all, fs::perms::owner_all);
}

}  // namespace
}  // namespace corvo::vemo_sandbox
