/*
 * Tests the pieces that stand in for sandbox-exec and the log stream, from the text of a profile
 * to the finished programs. A profile built by the sandbox library is parsed, then asked which
 * writes it allows, turned into bubblewrap arguments, and used to judge system calls read from a
 * fake process. Log records go the same way round: made here, matched by a predicate, and read
 * back by the library's own report parser. The last tests start the real programs from the libexec
 * folder and check their output, exit status and signals.
 */
#include "kernel_log.hpp"
#include "profile_parser.hpp"
#include "program_runner.hpp"
#include "refused_writes.hpp"

#include "corvo/sandbox/macos_sandbox.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <map>
#include <filesystem>
#include <fstream>
#include <thread>

namespace corvo::vemo_sandbox::standin {
namespace {

namespace fs = std::filesystem;

// The folder of the built programs, set by the build; the tests append "/log" or "/sandbox-exec"
// to it.
const std::string libexec = VEMO_SANDBOX_LIBEXEC;

// Builds a profile text from the lists and parses it back, so a disagreement between builder and
// parser shows up in the tests that use it. ASSERT needs a void function, hence EXPECT here and an
// empty profile as the fallback when parsing fails.
Profile generated_profile(sandbox::WriteLists lists, const std::string& tag = "TAG") {
    auto profile = parse_profile(sandbox::build_profile(lists, tag));
    EXPECT_TRUE(profile) << profile.error();
    return profile.value_or(Profile{});
}

TEST(ProfileParser, ReadsTheGeneratedProfile) {
    // A quote, a backslash, a newline and a control byte: characters that a quoted string in the
    // profile cannot simply carry as they are.
    std::string odd = "/w/a\"b\\c\n\x01";
    auto profile = generated_profile({{"/w", odd}, {"/w/ro", "/etc"}});
    EXPECT_TRUE(write_allowed(profile, "/w/x"));
    EXPECT_TRUE(write_allowed(profile, odd + "/f"));  // the escapes read back to the same path
    EXPECT_TRUE(write_allowed(profile, "/dev/null"));
    EXPECT_TRUE(write_allowed(profile, "/dev/ttys003"));
    EXPECT_FALSE(write_allowed(profile, "/w/ro"));
    EXPECT_FALSE(write_allowed(profile, "/w/ro/deep/f"));
    // "/w/rox" begins with the text "/w/ro" but does not lie under it: matching must go by whole
    // path components, not by string prefix.
    EXPECT_TRUE(write_allowed(profile, "/w/rox"));
    EXPECT_FALSE(write_allowed(profile, "/etc/passwd"));
    EXPECT_FALSE(write_allowed(profile, "/home/x"));
    // The tag given to build_profile comes back as the message of a denial; an allowed path has no
    // message at all.
    EXPECT_EQ(denial_message(profile, "/home/x"), "TAG");
    EXPECT_EQ(denial_message(profile, "/w/x"), std::nullopt);

    auto args = bwrap_arguments(profile);
    ASSERT_TRUE(args) << args.error();
    // Bubblewrap applies its mounts in order, so the read-only binds must follow the writable
    // ones: with /w bound after /w/ro, the protected folder would be covered by the writable one.
    EXPECT_EQ(*args, (std::vector<std::string>{"--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc",
                                               "--bind-try", "/w", "/w", "--bind-try", odd, odd,
                                               "--ro-bind-try", "/w/ro", "/w/ro", "--ro-bind-try", "/etc", "/etc"}));
}

// An empty path (as "--file-perm i:" gives) is no folder at all, least of all the root.
TEST(ProfileParser, AnEmptyPathGrantsAndProtectsNothing) {
    // Each list holds an empty path. Had it been taken for the root, the writable one would show
    // up as a bind of "/" and /etc/passwd would become writable; only the bind of /w may remain.
    auto profile = generated_profile({{"", "/w"}, {""}});
    EXPECT_FALSE(write_allowed(profile, "/etc/passwd"));
    EXPECT_FALSE(write_allowed(profile, "/home/x"));
    EXPECT_TRUE(write_allowed(profile, "/w/x"));
    auto args = bwrap_arguments(profile);
    ASSERT_TRUE(args) << args.error();
    EXPECT_EQ(*args, (std::vector<std::string>{"--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc",
                                               "--bind-try", "/w", "/w"}));
}

// A folder that is a mount point cannot be renamed or removed. Each folder between a writable root
// and a protected path is therefore bound onto itself, or a program could move it away and put
// another in the protected path's place. For /w/a/b/prot under /w that gives /w/a and /w/a/b;
// /w/ro lies directly in /w and needs no extra bind.
TEST(ProfileParser, PinsTheWritableFoldersAboveProtectedPaths) {
    auto nested = generated_profile({{"/w"}, {"/w/a/b/prot", "/w/ro"}});
    // The second argument lists folders to hide: each gets an empty tmpfs that is then made
    // read-only, and the folders above it are pinned like those above a protected path.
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
    // With "/" itself writable, the pins start at the top: /home and /home/u for the protected
    // /home/u/x/. They come before --dev and --proc, and the trailing slash of the rule adds no
    // further pin.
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

// A rule that is silently dropped would leave a sandbox weaker than its profile says, so each of
// these texts has to be refused as a whole.
TEST(ProfileParser, RefusesWhatItCannotEnforce) {
    // Besides unsupported rules there are damaged texts: a missing parenthesis, an unknown escape,
    // a bare word. The \x00 case matters because a C string ends at the zero byte, which would
    // shrink "/\x00tmp" to "/" and open the whole tree.
    for (const char* text : {"(deny network-outbound)", "(deny default)", "(allow file-write* (regex \"^/home/.*\"))",
                             "(deny file-write* (vnode-type REGULAR-FILE))", "(allow file-write* (subpath \"/a\")",
                             "(allow file-write* (subpath \"/a\\q\"))", "(import \"bsd.sb\")", "oops",
                             "(allow file-write* (subpath \"/\\x00tmp\"))", "(deny file-write* (regex \"\"))"}) {
        auto profile = parse_profile(text);
        // Either step may refuse: the parser, or the translation of a profile that parsed but has
        // no equivalent in mounts. The order keeps a failed result from being dereferenced.
        bool refused = !profile || !bwrap_arguments(*profile);
        EXPECT_TRUE(refused) << text;
    }
    // Comments and a rule that allows the network are accepted and leave no trace in the
    // arguments.
    auto allow_all = parse_profile("(version 1)\n(allow default)\n; a comment\n(allow network*)");
    ASSERT_TRUE(allow_all);
    EXPECT_EQ(*bwrap_arguments(*allow_all), (std::vector<std::string>{"--bind", "/", "/", "--dev", "/dev", "--proc", "/proc"}));
}

// A stopped process as the tracer sees it: descriptors with their folders, texts and words at addresses.
class FakeProcess final : public CallReader {
public:
    std::map<int, std::string> folders;
    std::map<std::uint64_t, std::string> texts;
    std::map<std::uint64_t, std::uint64_t> words;

    std::optional<std::string> folder_of(int fd) override { return found(folders, fd); }
    std::optional<std::string> text_at(std::uint64_t address) override { return found(texts, address); }
    std::optional<std::uint64_t> word_at(std::uint64_t address) override { return found(words, address); }

private:
    // A missing key gives nullopt, which plays the part of memory or a descriptor that cannot be
    // read.
    template <typename Map>
    static std::optional<typename Map::mapped_type> found(const Map& map, typename Map::key_type key) {
        auto it = map.find(key);
        if (it == map.end()) return std::nullopt;
        return it->second;
    }
};

// Gives the index of a call in write_call_names(), the form in which refused_write takes it. An
// unknown name fails the check and yields names.size(), which is no valid index.
std::size_t call_named(std::string_view name) {
    const auto& names = write_call_names();
    auto it = std::find(names.begin(), names.end(), name);
    EXPECT_NE(it, names.end()) << name;
    return static_cast<std::size_t>(it - names.begin());
}

TEST(RefusedWrites, FindsTheWritesTheProfileDenies) {
    auto profile = generated_profile({{"/w"}, {"/w/ro"}});
    // AT_FDCWD is -100. Cast through 32 bits without sign extension it arrives as 4294967196, so
    // the code under test must narrow it to int again before it can find the working folder.
    const auto cwd = static_cast<std::uint64_t>(static_cast<std::uint32_t>(AT_FDCWD));  // as a 32-bit caller passes it
    FakeProcess process;
    // Descriptors 4 and 5 stand for files, for the calls that act on a descriptor without a path.
    process.folders = {{AT_FDCWD, "/w"}, {3, "/etc"}, {4, "/w/ro/f"}, {5, "/etc/x"}, {6, "/w/ro"}};
    process.texts = {{100, "/usr/lib/locale/x"}, {101, "ro/a b\"q"}, {102, "/etc/\xc3\xa9"}, {103, "/etc/passwd"},
                     {104, "ro/x/../sub"}, {105, "/w/ok"}, {106, "moved"}, {107, "hosts"}, {108, "/w/fine"},
                     {109, "/w/ro/how"}, {110, "/proc/sys/kernel/hostname"}, {111, "/newroot/w/ro/x"}};
    // openat2 passes its flags by pointer: the first 64-bit word of its open_how structure holds
    // them, so one word at the address is enough to tell writing from reading.
    process.words = {{200, O_WRONLY | O_TRUNC}, {201, O_RDONLY}};
    struct Case {
        std::string name;
        std::string call;
        std::array<std::uint64_t, 6> args;
        std::string operation;  // empty: nothing reported
        std::string path;
    };
    // Relative paths are joined to the descriptor's folder and then normalized: "ro/x/../sub" from
    // /w becomes /w/ro/sub. In the rename, text 105 is absolute, so descriptor 6 does not count
    // for it and /w/ok is allowed; "moved" joined to /w/ro is then the first denied path. Opening
    // with O_CREAT is reported as a create, opening for writing without it as a data write. The
    // /newroot path is outside /w and still goes unreported.
    for (const Case& c : std::vector<Case>{
             {"read-only open", "openat", {cwd, 100, O_RDONLY | O_CLOEXEC}, "", ""},
             {"relative create", "openat", {cwd, 101, O_WRONLY | O_CREAT | O_TRUNC, 0666}, "file-write-create", "/w/ro/a b\"q"},
             {"read-write open", "openat", {cwd, 102, O_RDWR}, "file-write-data", "/etc/\xc3\xa9"},
             {"read open of a denied path", "open", {103, O_RDONLY}, "", ""},
             {"dot-dot from the working folder", "mkdir", {104, 0777}, "file-write-create", "/w/ro/sub"},
             {"rename: the first denied path", "renameat2", {6, 105, 6, 106, 1}, "file-write-create", "/w/ro/moved"},
             {"descriptor's folder", "unlinkat", {3, 107, 0}, "file-write-unlink", "/etc/hosts"},
             {"descriptor alone", "fchmod", {4, 0600}, "file-write-mode", "/w/ro/f"},
             {"utimensat on the descriptor", "utimensat", {5, 0, 0, 0}, "file-write-times", "/etc/x"},
             {"allowed path", "openat", {cwd, 108, O_WRONLY | O_CREAT, 0666}, "", ""},
             {"openat2's flags", "openat2", {cwd, 109, 200, 24}, "file-write-data", "/w/ro/how"},
             {"openat2 reading", "openat2", {cwd, 109, 201, 24}, "", ""},
             {"unreadable path", "openat", {cwd, 999, O_WRONLY}, "", ""},
             {"bubblewrap's own set-up", "openat", {cwd, 111, O_WRONLY}, "", ""},
             {"kernel interface", "openat", {cwd, 110, O_WRONLY | O_CREAT | O_TRUNC}, "file-write-create",
              "/proc/sys/kernel/hostname"},
         }) {
        auto write = refused_write(call_named(c.call), c.args, 42, process, profile);
        if (c.operation.empty()) {
            EXPECT_FALSE(write) << c.name << ": " << (write ? write->path : "");
            continue;
        }
        ASSERT_TRUE(write) << c.name;
        EXPECT_EQ(write->operation, c.operation) << c.name;
        EXPECT_EQ(write->path, c.path) << c.name;
        EXPECT_EQ(write->pid, 42) << c.name;
    }

    // A kernel interface counts even where the profile allows every write.
    auto open = generated_profile({{"/"}, {}});
    // Paths under /proc/sys are reported although "/" is writable here; the ordinary path /w/fine
    // is not.
    EXPECT_TRUE(refused_write(call_named("openat"), {cwd, 110, O_WRONLY}, 1, process, open));
    EXPECT_FALSE(refused_write(call_named("openat"), {cwd, 108, O_WRONLY}, 1, process, open));
    EXPECT_EQ(refusal_message(open, "/proc/sys/fs/x"), "TAG");
    // Again only whole components count: "/proc/system" is not below /proc/sys.
    EXPECT_EQ(refusal_message(open, "/proc/system"), std::nullopt);
    EXPECT_EQ(refusal_message(open, "/w/y"), std::nullopt);
    // Doubled slashes, "." and a trailing slash vanish and "c/.." cancels out; ".." at the root
    // stays at the root.
    EXPECT_EQ(normalize_path("/a//b/./c/../d/"), "/a/b/d");
    EXPECT_EQ(normalize_path("/.."), "/");
}

// Each system call table names only write calls, and the calls that every program uses to write are in it.
TEST(RefusedWrites, CallTables) {
    const auto& names = write_call_names();
    // The second member of a table entry is an index into write_call_names(), so a name is looked
    // up through it.
    auto has = [&](const std::vector<std::pair<std::uint32_t, std::uint16_t>>& table, std::string_view name) {
        return std::any_of(table.begin(), table.end(), [&](const auto& entry) { return names[entry.second] == name; });
    };
    auto native = native_write_calls();
    for (const char* name : {"openat", "openat2", "mkdirat", "unlinkat", "renameat2", "fchmodat", "fchmodat2",
                             "fchownat", "utimensat", "truncate", "ftruncate", "fsetxattr"}) {
        EXPECT_TRUE(has(native, name)) << name;
    }
    // The 32-bit table has chown32, the native one must not: a number is only meaningful within
    // its own table.
    EXPECT_FALSE(has(native, "chown32"));
#if defined(__x86_64__)
    auto i386 = i386_write_calls();
    for (const char* name : {"open", "creat", "chown32", "lchown", "truncate64", "utimensat_time64", "fchmodat2"}) {
        EXPECT_TRUE(has(i386, name)) << name;
    }
    // Checked only on x86-64, since newer architectures such as arm64 have openat but no open.
    EXPECT_TRUE(has(native, "open"));
#endif
}

// The tag follows the path on a line of its own. A raw newline in a file name would break the
// message apart, and the rest of the name could then pass for another denial, as in the third
// case.
TEST(KernelLog, DenialMessagesKeepThePathOnOneLine) {
    struct Case {
        std::string path;
        std::string reported;
    };
    // The backslash is doubled so that a real newline and the two characters "\n" stay
    // distinguishable. Bytes of UTF-8 letters pass unchanged.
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
        // The report parser reads a JSON array, so the single record is wrapped in brackets. The
        // path comes back in its escaped form, not as the raw bytes.
        auto report = sandbox::parse_denial_report("[" + boost::json::serialize(kernel_record(message, 7)) + "]");
        ASSERT_TRUE(report);
        ASSERT_EQ(report->resources.size(), 1u);
        EXPECT_EQ(std::get<sandbox::FileWrite>(report->resources[0]).path, c.reported);
    }
}

TEST(KernelLog, PredicateSubset) {
    // The predicate comes from the library that will pass it to the log program, so the parsed
    // subset must cover at least what make_log_predicate writes.
    auto predicate = parse_predicate(sandbox::make_log_predicate("VEMO-SBX-1-2"));
    ASSERT_TRUE(predicate) << predicate.error();
    EXPECT_TRUE(matches(*predicate, kernel_record("x VEMO-SBX-1-2 y", 1)));
    EXPECT_FALSE(matches(*predicate, kernel_record("VEMO-SBX-1-3", 1)));
    auto other = kernel_record("VEMO-SBX-1-2", 1);
    // The right tag from another process must not match: both conditions have to hold.
    other["process"] = "launchd";
    EXPECT_FALSE(matches(*predicate, other));
    // An unsupported operator or an incomplete comparison is an error; guessing at it could let
    // through too many records or none.
    for (const char* bad : {"", "process ==", "process LIKE \"x\"", "process == \"a\" OR process == \"b\"",
                            "process == \"unterminated"}) {
        EXPECT_FALSE(parse_predicate(bad)) << bad;
    }
}

TEST(Standins, LogStreamPrintsPublishedRecordsUntilInterrupted) {
    // A fresh tag keeps records of other runs, published at the same time, out of this output.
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
    // Gives the child time to start streaming before the first records are published. The second
    // pause lets it write the last record before the interrupt.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    // One of these two records lacks the tag and must be filtered out. The later, separate publish
    // shows that the stream goes on after its first batch, so two reports are expected from three
    // records.
    ASSERT_TRUE(publish_records({kernel_record("Sandbox: deny(1) file-write-create /etc/one\n" + tag, 7),
                                 kernel_record("another run's record", 8)}));
    ASSERT_TRUE(publish_records({kernel_record("Sandbox: deny(1) file-write-unlink /etc/two\n" + tag, 7)}));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    ::kill(pid, SIGINT);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The interrupt must end the program with status 0; death by SIGINT would make WIFEXITED
    // false.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    std::ifstream in(out_path);
    std::string output((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The parser gets the whole output, with the heading line before the array.
    auto report = sandbox::parse_denial_report(output);
    ASSERT_TRUE(report) << output;
    ASSERT_EQ(report->resources.size(), 2u) << output;
    EXPECT_EQ(std::get<sandbox::FileWrite>(report->resources[0]).path, "/etc/one");
    EXPECT_EQ(std::get<sandbox::FileWrite>(report->resources[1]).path, "/etc/two");
    // The heading repeats the predicate, whose inner quotes may be written with or without
    // backslashes.
    EXPECT_TRUE(output.starts_with("Filtering the log data using \"process == \\\"kernel\\\"") ||
                output.starts_with("Filtering the log data using \"process == \"kernel\""))
        << output;
    fs::remove_all(dir);
}

// A watcher whose reader was killed, and so never interrupts it, ends by itself.
TEST(Standins, LogStreamEndsWhenItsReaderIsGone) {
    // The parent closes both ends in turn: its write end at once, so that a child that dies early
    // shows as end of file, and later the read end, which leaves the child writing to a pipe
    // without a reader.
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::close(out[1]);
        ::execl((libexec + "/log").c_str(), "log", "stream", "--style", "json", "--predicate",
                sandbox::make_log_predicate(sandbox::make_message_tag()).c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    // Its first line and the opening of the array: from then on it writes only matching records.
    std::string head;
    char chunk[256];
    ssize_t n = 0;
    while (head.find('[') == std::string::npos && (n = ::read(out[0], chunk, sizeof chunk)) > 0) head.append(chunk, static_cast<std::size_t>(n));
    ::close(out[0]);
    // Without the bracket the child never got as far as streaming, and its end would prove
    // nothing.
    ASSERT_NE(head.find('['), std::string::npos) << head;
    int status = 0;
    pid_t done = 0;
    // Polls up to 100 times at 20 ms, about two seconds. waitpid returns 0 while the child runs
    // and its pid once it has ended.
    for (int i = 0; i < 100 && (done = ::waitpid(pid, &status, WNOHANG)) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Clears away a child that is still running. done stays 0, so the check below still fails.
    if (done == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    EXPECT_EQ(done, pid) << "log stream still runs without a reader";
}

TEST(Standins, SandboxExecPassesExitStatusAndSignalsThrough) {
    std::string profile = sandbox::build_profile({{}, {}}, "T");
    // The command runs in a shell inside the sandbox, and the result describes sandbox-exec
    // itself. In the commands below, $$ is that shell's own pid.
    auto run = [&](const std::string& command) {
        return test::run_program({libexec + "/sandbox-exec", "-p", profile, "--", "/bin/sh", "-c", command});
    };
    EXPECT_EQ(run("exit 3").status, 3);
    auto term = run("kill -TERM $$");
    // sandbox-exec has to die by the same signal as its program. An exit status of 128 + 15 = 143,
    // as shells report it, would leave signal at 0 and fail here.
    EXPECT_EQ(term.signal, SIGTERM);
    auto kill = run("kill -KILL $$");
    EXPECT_EQ(kill.signal, SIGKILL);
    // A process stopped inside stays stopped under the tracer until it is continued.
    auto stopped = run("sh -c 'kill -STOP $$; echo resumed' & sleep 0.2; echo stopped; kill -CONT $!; wait");
    // The order is the proof: if the stop did not hold, "resumed" would be printed during the 0.2
    // seconds of sleep, ahead of "stopped". The single quotes make the inner $$ the background
    // shell's pid, the same process that $! names for the outer one.
    EXPECT_EQ(stopped.out, "stopped\nresumed\n");
    EXPECT_EQ(stopped.status, 0);
    auto path = run("command -v sandbox-exec || echo none");
    EXPECT_EQ(path.out, "none\n");  // the stand-ins are not visible inside

    // The refusal names the rule it could not carry out, so the message is checked as well as the
    // failure.
    auto bad = test::run_program({libexec + "/sandbox-exec", "-p", "(deny network*)", "/bin/true"});
    EXPECT_NE(bad.status, 0);
    EXPECT_NE(bad.err.find("sandbox-exec: unsupported rule (deny network* ...)"), std::string::npos) << bad.err;

    // A profile file that cannot be read is no empty profile, which would allow every write.
    for (const char* file : {"/nonexistent/profile.sb", "/"}) {
        // The first path does not exist; the second is a folder, which can be opened but not read
        // as a file. The empty output shows that echo was not run in either case.
        auto unread = test::run_program({libexec + "/sandbox-exec", "-f", file, "/bin/echo", "ran"});
        EXPECT_EQ(unread.status, 65) << file;
        EXPECT_EQ(unread.out, "") << file;
        EXPECT_NE(unread.err.find(std::string("cannot read the profile ") + file), std::string::npos) << unread.err;
    }
}

}  // namespace
}  // namespace corvo::vemo_sandbox::standin
