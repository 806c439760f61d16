#include "kernel_log.hpp"
#include "profile_parser.hpp"
#include "program_runner.hpp"
#include "strace_report.hpp"

#include "corvo/sandbox/macos_sandbox.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

namespace corvo::vemo_sandbox::standin {
namespace {

namespace fs = std::filesystem;

const std::string libexec = VEMO_SANDBOX_LIBEXEC;

Profile generated_profile(sandbox::WriteLists lists, const std::string& tag = "TAG") {
    auto profile = parse_profile(sandbox::build_profile(lists, tag));
    EXPECT_TRUE(profile) << profile.error();
    return profile.value_or(Profile{});
}

TEST(ProfileParser, ReadsTheGeneratedProfile) {
    std::string odd = "/w/a\"b\\c\n\x01";
    auto profile = generated_profile({{"/w", odd}, {"/w/ro", "/etc"}});
    EXPECT_TRUE(write_allowed(profile, "/w/x"));
    EXPECT_TRUE(write_allowed(profile, odd + "/f"));  // the escapes read back to the same path
    EXPECT_TRUE(write_allowed(profile, "/dev/null"));
    EXPECT_TRUE(write_allowed(profile, "/dev/ttys003"));
    EXPECT_FALSE(write_allowed(profile, "/w/ro"));
    EXPECT_FALSE(write_allowed(profile, "/w/ro/deep/f"));
    EXPECT_TRUE(write_allowed(profile, "/w/rox"));
    EXPECT_FALSE(write_allowed(profile, "/etc/passwd"));
    EXPECT_FALSE(write_allowed(profile, "/home/x"));
    EXPECT_EQ(denial_message(profile, "/home/x"), "TAG");
    EXPECT_EQ(denial_message(profile, "/w/x"), std::nullopt);

    auto args = bwrap_arguments(profile);
    ASSERT_TRUE(args) << args.error();
    EXPECT_EQ(*args, (std::vector<std::string>{"--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc",
                                               "--bind-try", "/w", "/w", "--bind-try", odd, odd,
                                               "--ro-bind-try", "/w/ro", "/w/ro", "--ro-bind-try", "/etc", "/etc"}));
}

TEST(ProfileParser, PinsTheWritableFoldersAboveProtectedPaths) {
    auto nested = generated_profile({{"/w"}, {"/w/a/b/prot", "/w/ro"}});
    auto args = bwrap_arguments(nested, {"/w/t/spool"});
    ASSERT_TRUE(args) << args.error();
    EXPECT_EQ(*args, (std::vector<std::string>{"--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc",
                                               "--bind-try", "/w", "/w", "--bind-try", "/w/t", "/w/t",
                                               "--bind-try", "/w/a", "/w/a", "--bind-try", "/w/a/b", "/w/a/b",
                                               "--ro-bind-try", "/w/a/b/prot", "/w/a/b/prot",
                                               "--ro-bind-try", "/w/ro", "/w/ro",
                                               "--tmpfs", "/w/t/spool", "--remount-ro", "/w/t/spool"}));

    // Under a writable root every folder above is pinned; under a read-only one, none needs to be.
    auto open_root = parse_profile("(version 1)\n(allow default)\n(deny file-write* (subpath \"/home/u/x/\"))");
    ASSERT_TRUE(open_root);
    EXPECT_EQ(*bwrap_arguments(*open_root, {"/tmp/spool"}),
              (std::vector<std::string>{"--bind", "/", "/", "--bind-try", "/tmp", "/tmp", "--bind-try", "/home", "/home",
                                        "--bind-try", "/home/u", "/home/u", "--dev", "/dev", "--proc", "/proc",
                                        "--ro-bind-try", "/home/u/x/", "/home/u/x/", "--tmpfs", "/tmp/spool",
                                        "--remount-ro", "/tmp/spool"}));
    auto closed = generated_profile({{}, {"/etc/ssl/private"}});
    EXPECT_EQ(*bwrap_arguments(closed, {"/tmp/spool"}),
              (std::vector<std::string>{"--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc", "--ro-bind-try",
                                        "/etc/ssl/private", "/etc/ssl/private", "--tmpfs", "/tmp/spool",
                                        "--remount-ro", "/tmp/spool"}));
}

TEST(ProfileParser, RefusesWhatItCannotEnforce) {
    for (const char* text : {"(deny network-outbound)", "(deny default)", "(allow file-write* (regex \"^/home/.*\"))",
                             "(deny file-write* (vnode-type REGULAR-FILE))", "(allow file-write* (subpath \"/a\")",
                             "(allow file-write* (subpath \"/a\\q\"))", "(import \"bsd.sb\")", "oops"}) {
        auto profile = parse_profile(text);
        bool refused = !profile || !bwrap_arguments(*profile);
        EXPECT_TRUE(refused) << text;
    }
    auto allow_all = parse_profile("(version 1)\n(allow default)\n; a comment\n(allow network*)");
    ASSERT_TRUE(allow_all);
    EXPECT_EQ(*bwrap_arguments(*allow_all), (std::vector<std::string>{"--bind", "/", "/", "--dev", "/dev", "--proc", "/proc"}));
}

TEST(StraceReport, FindsRefusedWritesTheProfileDenies) {
    auto profile = generated_profile({{"/w"}, {"/w/ro"}});
    std::string trace =
        "1.0 openat(AT_FDCWD</w>, \"/usr/lib/locale/x\", O_RDONLY|O_CLOEXEC) = -1 ENOENT (No such file or directory)\n"
        "1.1 openat(AT_FDCWD</w>, \"ro/a b\\\"q\", O_WRONLY|O_CREAT|O_TRUNC, 0666) = -1 EROFS (Read-only file system)\n"
        "1.2 openat(AT_FDCWD</w>, \"/etc/\\303\\251\", O_RDWR) = -1 EROFS (Read-only file system)\n"
        "1.3 openat(AT_FDCWD</w>, \"/etc/passwd\", O_RDONLY) = -1 EROFS (Read-only file system)\n"
        "1.4 chdir(\"ro\") = 0\n"
        "1.5 mkdir(\"../ro/sub\", 0777) = -1 EROFS (Read-only file system)\n"
        "1.6 renameat2(AT_FDCWD</w/ro>, \"/w/ok\", AT_FDCWD</w/ro>, \"moved\", RENAME_NOREPLACE) = -1 EROFS (Read-only file system)\n"
        "1.7 unlinkat(3</etc>, \"hosts\", 0) = -1 EROFS (Read-only file system)\n"
        "1.8 fchmod(4</w/ro/f>, 0600) = -1 EROFS (Read-only file system)\n"
        "1.9 utimensat(5</etc/x>, NULL, NULL, 0) = -1 EROFS (Read-only file system)\n"
        "2.0 openat(AT_FDCWD</w>, \"/w/fine\", O_WRONLY|O_CREAT, 0666) = -1 EROFS (Read-only file system)\n"
        "2.1 --- SIGTERM {si_signo=SIGTERM, si_code=SI_USER, si_pid=1, si_uid=0} ---\n"
        "2.2 +++ killed by SIGTERM +++\n";
    auto writes = refused_writes(trace, 42, profile);
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& w : writes) got.emplace_back(w.operation, w.path);
    EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                       {"file-write-create", "/w/ro/a b\"q"},
                       {"file-write-data", "/etc/\xc3\xa9"},
                       {"file-write-create", "/w/ro/sub"},
                       {"file-write-create", "/w/ro/moved"},
                       {"file-write-unlink", "/etc/hosts"},
                       {"file-write-mode", "/w/ro/f"},
                       {"file-write-times", "/etc/x"},
                   }));
    EXPECT_EQ(writes.front().pid, 42);
    EXPECT_EQ(killing_signal(trace), SIGTERM);
    std::string init = "1.0 clone(child_stack=NULL, flags=SIGCHLD) = 2\n"
                       "1.1 wait4(-1, [{WIFEXITED(s) && WEXITSTATUS(s) == 0}], 0, NULL) = 3\n"
                       "1.2 wait4(-1, [{WIFSIGNALED(s) && WTERMSIG(s) == SIGSEGV && WCOREDUMP(s)}], 0, NULL) = 2\n"
                       "1.3 wait4(-1, [{WIFSIGNALED(s) && WTERMSIG(s) == SIGKILL}], 0, NULL) = 12\n";
    EXPECT_EQ(reaped_signal(init, 2), SIGSEGV);
    EXPECT_EQ(reaped_signal(init, 3), std::nullopt);
    EXPECT_EQ(reaped_signal(init, 12), SIGKILL);
    EXPECT_EQ(reaped_signal(init, 1), std::nullopt);
    EXPECT_EQ(killing_signal("1.0 +++ killed by SIGSEGV (core dumped) +++\n"), SIGSEGV);
    EXPECT_EQ(killing_signal("1.0 +++ exited with 3 +++\n"), std::nullopt);

    // A relative path before any sign of the working folder waits for the next one.
    auto late = refused_writes("1.0 mkdir(\"x\", 0777) = -1 EROFS (Read-only file system)\n"
                               "1.1 openat(AT_FDCWD</etc>, \"/nls\", O_RDONLY) = -1 ENOENT (No such file or directory)\n",
                               1, profile);
    ASSERT_EQ(late.size(), 1u);
    EXPECT_EQ(late[0].path, "/etc/x");
    EXPECT_EQ(normalize_path("/a//b/./c/../d/"), "/a/b/d");
    EXPECT_EQ(normalize_path("/.."), "/");
}

TEST(StraceReport, AlignedResultsAndKernelInterfaces) {
    // strace pads a short call before its result; a kernel interface counts even where the profile allows writes.
    auto open = generated_profile({{"/"}, {}});
    auto writes = refused_writes("1.0 openat(AT_FDCWD</w>, \"x\", O_RDONLY) = 3</w/x>\n"
                                 "1.1 chdir(\"/w/ro\")   = 0\n"
                                 "1.2 mkdir(\"a\", 0777)    = -1 EROFS (Read-only file system)\n"
                                 "1.3 openat(AT_FDCWD</w>, \"/proc/sys/kernel/hostname\", O_WRONLY|O_CREAT|O_TRUNC, 0666) "
                                 "= -1 EROFS (Read-only file system)\n"
                                 "1.4 openat(AT_FDCWD</w>, \"/proc/sysrq-trigger\", O_WRONLY) = -1 EROFS (Read-only file system)\n",
                                 1, generated_profile({{"/w"}, {"/w/ro"}}));
    std::vector<std::string> paths;
    for (const auto& w : writes) paths.push_back(w.path);
    EXPECT_EQ(paths, (std::vector<std::string>{"/w/ro/a", "/proc/sys/kernel/hostname", "/proc/sysrq-trigger"}));

    auto allowed = refused_writes("1.0 openat(AT_FDCWD</w>, \"/proc/sys/fs/x\", O_WRONLY) = -1 EROFS (Read-only file system)\n"
                                  "1.1 openat(AT_FDCWD</w>, \"/w/y\", O_WRONLY) = -1 EROFS (Read-only file system)\n",
                                  1, open);
    ASSERT_EQ(allowed.size(), 1u);
    EXPECT_EQ(allowed[0].path, "/proc/sys/fs/x");
    EXPECT_EQ(refusal_message(open, "/proc/sys/fs/x"), "TAG");
    EXPECT_EQ(refusal_message(open, "/proc/system"), std::nullopt);
    EXPECT_EQ(refusal_message(open, "/w/y"), std::nullopt);
    EXPECT_TRUE(traced_calls().starts_with("chdir,fchdir,clone,clone3,fork,vfork,"));
}

TEST(KernelLog, DenialMessagesKeepThePathOnOneLine) {
    struct Case {
        std::string path;
        std::string reported;
    };
    for (const Case& c : std::vector<Case>{
             {"/w/plain name", "/w/plain name"},
             {"/w/a\nb", "/w/a\\nb"},
             {"/w/x\nSandbox: process(1) deny(1) file-write-create /etc/passwd", "/w/x\\nSandbox: process(1) deny(1) file-write-create /etc/passwd"},
             {"/w/back\\slash\ttab\r", "/w/back\\\\slash\\ttab\\r"},
             {std::string("/w/\x01\x7f", 5), "/w/\\x01\\x7f"},
             {"/w/\xc3\xa9", "/w/\xc3\xa9"},
         }) {
        std::string message = denial_event_message(7, "file-write-create", c.path, "TAG");
        EXPECT_EQ(message, "Sandbox: process(7) deny(1) file-write-create " + c.reported + "\nTAG");
        auto report = sandbox::parse_denial_report("[" + boost::json::serialize(kernel_record(message, 7)) + "]");
        ASSERT_TRUE(report);
        ASSERT_EQ(report->resources.size(), 1u);
        EXPECT_EQ(std::get<sandbox::FileWrite>(report->resources[0]).path, c.reported);
    }
}

TEST(KernelLog, PredicateSubset) {
    auto predicate = parse_predicate(sandbox::make_log_predicate("VEMO-SBX-1-2"));
    ASSERT_TRUE(predicate) << predicate.error();
    EXPECT_TRUE(matches(*predicate, kernel_record("x VEMO-SBX-1-2 y", 1)));
    EXPECT_FALSE(matches(*predicate, kernel_record("VEMO-SBX-1-3", 1)));
    auto other = kernel_record("VEMO-SBX-1-2", 1);
    other["process"] = "launchd";
    EXPECT_FALSE(matches(*predicate, other));
    for (const char* bad : {"", "process ==", "process LIKE \"x\"", "process == \"a\" OR process == \"b\"",
                            "process == \"unterminated"}) {
        EXPECT_FALSE(parse_predicate(bad)) << bad;
    }
}

TEST(Standins, LogStreamPrintsPublishedRecordsUntilInterrupted) {
    std::string tag = sandbox::make_message_tag();
    std::string pattern = (fs::temp_directory_path() / "corvo-log-XXXXXX").string();
    std::string dir = ::mkdtemp(pattern.data());
    std::string out_path = dir + "/out";
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 1);
        ::execl((libexec + "/log").c_str(), "log", "stream", "--style", "json", "--predicate",
                sandbox::make_log_predicate(tag).c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    ASSERT_TRUE(publish_records({kernel_record("Sandbox: deny(1) file-write-create /etc/one\n" + tag, 7),
                                 kernel_record("another run's record", 8)}));
    ASSERT_TRUE(publish_records({kernel_record("Sandbox: deny(1) file-write-unlink /etc/two\n" + tag, 7)}));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    ::kill(pid, SIGINT);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    std::ifstream in(out_path);
    std::string output((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto report = sandbox::parse_denial_report(output);
    ASSERT_TRUE(report) << output;
    ASSERT_EQ(report->resources.size(), 2u) << output;
    EXPECT_EQ(std::get<sandbox::FileWrite>(report->resources[0]).path, "/etc/one");
    EXPECT_EQ(std::get<sandbox::FileWrite>(report->resources[1]).path, "/etc/two");
    EXPECT_TRUE(output.starts_with("Filtering the log data using \"process == \\\"kernel\\\"") ||
                output.starts_with("Filtering the log data using \"process == \"kernel\""))
        << output;
    fs::remove_all(dir);
}

TEST(Standins, SandboxExecPassesExitStatusAndSignalsThrough) {
    std::string profile = sandbox::build_profile({{}, {}}, "T");
    auto run = [&](const std::string& command) {
        return test::run_program({libexec + "/sandbox-exec", "-p", profile, "--", "/bin/sh", "-c", command});
    };
    EXPECT_EQ(run("exit 3").status, 3);
    auto term = run("kill -TERM $$");
    EXPECT_EQ(term.signal, SIGTERM);
    auto kill = run("kill -KILL $$");
    EXPECT_EQ(kill.signal, SIGKILL);
    auto path = run("command -v sandbox-exec || echo none");
    EXPECT_EQ(path.out, "none\n");  // the stand-ins are not visible inside

    auto bad = test::run_program({libexec + "/sandbox-exec", "-p", "(deny network*)", "/bin/true"});
    EXPECT_NE(bad.status, 0);
    EXPECT_NE(bad.err.find("sandbox-exec: unsupported rule (deny network* ...)"), std::string::npos) << bad.err;
}

}  // namespace
}  // namespace corvo::vemo_sandbox::standin
