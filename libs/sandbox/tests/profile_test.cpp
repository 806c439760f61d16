/*
 * Checks the steps around a sandbox run that need no sandbox: turning a configuration into write
 * lists, adding protected paths to them, rendering them as profile text, and reading denials back
 * from log output. make_write_lists fills the lists, protect_paths appends to the read-only one,
 * and build_profile prints both, with a tag in the deny rules that the log predicate searches for.
 * Most tests build the input of one step by hand, so a failure points at that step. Links and
 * folders are real ones in temporary folders, because the results depend on what exists on disk.
 */
#include "corvo/sandbox/macos_sandbox.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

namespace corvo::sandbox {
namespace {

// In a sandbox profile the last matching rule decides. This part therefore opens with a general
// denial of writes, and the rules after it carve out exceptions.
const std::string head =
    "(version 1)\n(allow default)\n(allow file-read*)\n(allow process-info*)\n(allow process-exec (with no-sandbox)\n"
    "  (literal \"/bin/ps\")\n  (literal \"/usr/bin/top\")\n  (literal \"/usr/bin/quota\")\n"
    "  (literal \"/usr/sbin/traceroute\")\n  (literal \"/usr/sbin/traceroute6\"))\n"
    "(deny file-write* (with message \"TAG\"))\n";
// These follow the writable folders and precede the read-only rules, so a read-only path still
// wins over everything allowed before it.
const std::string devices =
    "(allow file-write* (literal \"/dev/null\"))\n(allow file-write* (literal \"/dev/zero\"))\n"
    "(allow file-write* (literal \"/dev/random\"))\n(allow file-write* (literal \"/dev/urandom\"))\n"
    "(allow file-write* (literal \"/dev/dtracehelper\"))\n(allow file-write* (literal \"/dev/tty\"))\n"
    "(allow file-write* (literal \"/dev/ptmx\"))\n(allow file-write* (literal \"/dev/fd/1\"))\n"
    "(allow file-write* (literal \"/dev/fd/2\"))\n(allow file-write* (literal \"/dev/autofs_nowait\"))\n"
    "(allow file-write* (regex \"^/dev/tty.*\"))\n(allow file-write* (regex \"^/dev/pty.*\"))\n";

TEST(Profile, LinesForRuleSets) {
    struct Case {
        // The first list holds the writable paths (inherit), the second the read-only ones.
        WriteLists lists;
        std::string inherit_lines;
        std::string read_only_lines;
    };
    // A path listed twice is printed twice. "/" gets no read-only line: as the last rule it would
    // take back every write allowed above it, and the general denial in the head covers it
    // already. A control byte such as 0x01 is printed as a backslash, x and two hex digits.
    for (const Case& c : {
             Case{{}, "", ""},
             Case{{{"/w", "/w"}, {"/r"}},
                  "(allow file-write* (subpath \"/w\"))\n(allow file-write* (subpath \"/w\"))\n",
                  "(deny file-write* (subpath \"/r\") (with message \"TAG\"))\n"},
             Case{{{}, {"/", "/etc"}}, "", "(deny file-write* (subpath \"/etc\") (with message \"TAG\"))\n"},
             // Quotes, backslashes and line breaks are escaped: a path can never close the string.
             Case{{{"/a\"b\\c"}, {"/x\")) (allow file-write*\n"}},
                  "(allow file-write* (subpath \"/a\\\"b\\\\c\"))\n",
                  "(deny file-write* (subpath \"/x\\\")) (allow file-write*\\n\") (with message \"TAG\"))\n"},
             Case{{{"/t\x01"}, {}}, "(allow file-write* (subpath \"/t\\x01\"))\n", ""},
         }) {
        // The whole text is compared, so the order of the four parts is tested along with their
        // content.
        EXPECT_EQ(build_profile(c.lists, "TAG"), head + c.inherit_lines + devices + c.read_only_lines);
    }
}

TEST(Profile, WriteListsCanonicalisePathsThatExist) {
    test::TempDir dir;
    auto real = dir.path() / "real";
    std::filesystem::create_directories(real);
    std::filesystem::create_directory_symlink(real, dir.path() / "link");
    auto canonical_real = std::filesystem::canonical(real).string();
    // The network rules are mixed in to show that they end up in neither list.
    SandboxConfig config{"c",
                         {{PermissionKind::network_allow, "example.com"},
                          {PermissionKind::file_read_only, (dir.path() / "link").string()},
                          {PermissionKind::file_inherit_user, (dir.path() / "link" / ".." / "real").string()},
                          {PermissionKind::file_inherit_user, "/no/such/../path"},
                          {PermissionKind::network_deny, "1.2.3.4"}}};
    auto lists = make_write_lists(config);
    // "link/../real" resolves to the real folder. "/no/such/../path" does not exist, so it is kept
    // as written, without even folding the "..". The same folder may stand in both lists.
    EXPECT_EQ(lists.inherit, (std::vector<std::string>{canonical_real, "/no/such/../path"}));
    EXPECT_EQ(lists.read_only, (std::vector<std::string>{canonical_real}));
}

// A writable path through a link that lies inside another writable path grants nothing; one through
// a link outside every writable path (the user's own) is followed as before.
TEST(Profile, WriteListsLeaveOutPathsThroughLinksInWritableFolders) {
    test::TempDir dir;
    // The temporary folder may itself be reached through a link, and the results are compared as
    // text, so the base is made canonical first.
    const std::string d = std::filesystem::canonical(dir.path()).string();
    for (const char* folder : {"work", "target/inner", "mine"}) std::filesystem::create_directories(d + "/" + folder);
    std::filesystem::create_directory_symlink(d + "/target", d + "/work/planted");
    std::filesystem::create_directory_symlink(d + "/mine", d + "/link");
    // Builds a configuration of writable paths only, in the given order, and returns what is left
    // of them.
    auto inherit = [](std::vector<std::string> paths) {
        SandboxConfig config{"c", {}};
        for (auto& p : paths) config.permission.push_back({PermissionKind::file_inherit_user, std::move(p)});
        return make_write_lists(config).inherit;
    };
    EXPECT_EQ(inherit({d + "/work", d + "/work/planted"}), (std::vector<std::string>{d + "/work"}));
    // The link need not be the last component: one in the middle of the path has the same effect.
    EXPECT_EQ(inherit({d + "/work", d + "/work/planted/inner"}), (std::vector<std::string>{d + "/work"}));
    // Without "work" in the list no writable folder contains the link, so the same path is
    // followed to its target.
    EXPECT_EQ(inherit({d + "/work/planted"}), (std::vector<std::string>{d + "/target"}));
    EXPECT_EQ(inherit({d + "/work", d + "/link"}), (std::vector<std::string>{d + "/work", d + "/mine"}));
}

// Protected paths join the read-only list only where the lists would let them (or something below
// them) be written; a missing one is held through what could create it.
TEST(Profile, ProtectedPathsJoinTheReadOnlyListWhereWritable) {
    test::TempDir dir;
    const std::string d = std::filesystem::canonical(dir.path()).string();
    for (const char* folder : {"tool/bin", "tool/cache", "ro/bin", "other/bin", "top/inner"}) {
        std::filesystem::create_directories(d + "/" + folder);
    }
    // A link can be replaced by anything that may write its folder, so holding the target alone
    // would not be enough; the case below expects "tool".
    std::filesystem::create_symlink(d + "/other/bin", d + "/tool/link");
    std::filesystem::create_directories(d + "/tool/home");
    // A bash login shell reads only the first it finds of .bash_profile, .bash_login and .profile.
    // A new empty .bash_profile here would hide this .profile, so the folder is held instead. In
    // "cache" a .bash_profile exists already, so an empty .bash_login changes nothing.
    std::ofstream(d + "/tool/home/.profile") << "PATH=$HOME/bin:$PATH\n";
    std::ofstream(d + "/tool/cache/.bash_profile") << "";
    std::ofstream(d + "/tool/cache/.profile") << "";
    // "ro" is both writable and read-only, which makes its subfolder a path that needs no further
    // entry.
    const WriteLists lists{{d + "/tool", d + "/top/inner", d + "/ro"}, {d + "/ro"}};
    struct Case {
        std::string name;
        // The flag says whether the path is a folder (true) or a file (false), which decides what
        // is created when it is missing.
        ProtectedPath path;
        std::vector<std::string> added;
    };
    // The cases share one tree and run in order: what one creates on disk is there for the next.
    // Only the lists start afresh.
    for (const Case& c : std::vector<Case>{
             {"not writable", {d + "/other/bin", true}, {}},
             {"in a writable folder", {d + "/tool/bin", true}, {d + "/tool/bin"}},
             {"above a writable folder", {d + "/top", true}, {d + "/top"}},
             {"already read-only", {d + "/ro/bin", true}, {}},
             {"a missing folder, created", {d + "/tool/new/bin", true}, {d + "/tool/new/bin"}},
             {"a missing file, made empty", {d + "/tool/cache/.bashrc", false}, {d + "/tool/cache/.bashrc"}},
             {"a missing file that would hide another: its folder", {d + "/tool/home/.bash_profile", false},
              {d + "/tool/home"}},
             {"a missing file in a missing folder: the folder above", {d + "/tool/none/.zshrc", false}, {d + "/tool"}},
             {"a missing file behind one read already, made empty", {d + "/tool/cache/.bash_login", false},
              {d + "/tool/cache/.bash_login"}},
             {"a missing file where nothing is writable", {d + "/other/rc", false}, {}},
             {"a link: its folder", {d + "/tool/link", true}, {d + "/tool"}},
         }) {
        WriteLists protected_lists = lists;
        // The final true allows missing paths to be created; false is the dry run tried at the
        // end.
        protect_paths(protected_lists, {c.path}, true);
        // The first read-only entry is the "ro" from the starting lists, so what was added begins
        // at the second.
        std::vector<std::string> added(protected_lists.read_only.begin() + 1, protected_lists.read_only.end());
        EXPECT_EQ(added, c.added) << c.name;
    }
    EXPECT_TRUE(std::filesystem::is_directory(d + "/tool/new/bin"));
    // A folder made this way is open to its owner alone.
    EXPECT_EQ(std::filesystem::status(d + "/tool/new/bin").permissions(), std::filesystem::perms::owner_all);
    EXPECT_EQ(std::filesystem::file_size(d + "/tool/cache/.bashrc"), 0u);
    // The case that held "home" must not have made the file as well.
    EXPECT_FALSE(std::filesystem::exists(d + "/tool/home/.bash_profile"));

    // A dry run names a missing folder without making it.
    WriteLists dry = lists;
    protect_paths(dry, {{d + "/tool/dry/bin", true}}, false);
    EXPECT_EQ(dry.read_only.back(), d + "/tool/dry/bin");
    // The topmost missing folder is checked, so a half-created path would be noticed too.
    EXPECT_FALSE(std::filesystem::exists(d + "/tool/dry"));
}

// Runs started at once protect the same missing start-up files: each holds the files read-only,
// never the home folder as a whole (which would leave nothing below it writable, the Trash of an
// rm among them), whichever run made a file.
TEST(Profile, RunsStartedAtOnceHoldTheFilesNotTheirFolder) {
    // Whether the runs collide depends on timing, so the attempt is repeated, each time in a new
    // folder where all the files are missing again.
    for (int round = 0; round < 20; ++round) {
        test::TempDir dir;
        const std::string home = std::filesystem::canonical(dir.path()).string();
        std::vector<ProtectedPath> paths;
        for (const char* name : {".bashrc", ".zshrc", ".zshenv", ".zprofile", ".zlogin", ".zlogout", ".bash_history",
                                 ".zsh_history", ".bash_logout"})
            paths.push_back({home + "/" + name, false});
        constexpr int runs = 8;
        // Each thread changes its own element, and the vector is full before the first thread
        // starts, so no lock is needed and the references stay valid.
        std::vector<WriteLists> lists(runs, WriteLists{{home}, {}});
        std::vector<std::thread> threads;
        // i is captured by value because the loop goes on changing it while the threads run.
        for (int i = 0; i < runs; ++i) threads.emplace_back([&, i] { protect_paths(lists[i], paths, true); });
        for (auto& t : threads) t.join();
        // A run may find a file missing and then see another run create it first. That must not be
        // taken for a file that cannot be made, which would put the home folder in the list.
        for (const auto& l : lists)
            EXPECT_EQ(std::count(l.read_only.begin(), l.read_only.end(), home), 0) << "round " << round;
    }
}

TEST(Profile, ProtectedPathsOfARunEnvironment) {
    // The PATH holds a duplicate, an empty entry, a relative one and one with a trailing slash.
    // What remains is "/h/.cargo/bin" once and "/usr/bin" without its slash.
    RunEnvironment environment{.home = "/h", .path = "/h/.cargo/bin::relative:/usr/bin/:/h/.cargo/bin",
                               .zdotdir = "/z", .xdg_config_home = "/x"};
    auto paths = protected_paths(environment);
    auto has = [&](const std::string& path, bool folder) {
        return std::find(paths.begin(), paths.end(), ProtectedPath{path, folder}) != paths.end();
    };
    // Only the first two come from the PATH. The XDG folder adds to the one under home and does
    // not replace it: both "/h/.config/git" and "/x/git" are expected.
    for (const char* folder : {"/h/.cargo/bin", "/usr/bin", "/h/bin", "/h/.local/bin", "/h/.ssh", "/h/.gnupg",
                               "/h/.docker", "/h/.config/git", "/x/git", "/x/fish"}) {
        EXPECT_TRUE(has(folder, true)) << folder;
    }
    // The zsh files are likewise expected in both places, under home and under zdotdir.
    for (const char* file : {"/h/.bashrc", "/h/.profile", "/h/.bash_history", "/h/.zshrc", "/h/.gitconfig",
                             "/z/.zshrc", "/z/.zshenv"}) {
        EXPECT_TRUE(has(file, false)) << file;
    }
    EXPECT_EQ(std::count_if(paths.begin(), paths.end(), [](const auto& p) { return p.path == "/h/.cargo/bin"; }), 1);
    EXPECT_TRUE(std::all_of(paths.begin(), paths.end(), [](const auto& p) { return p.path.starts_with('/'); }));
}

TEST(Profile, DryRunLogAndTag) {
    EXPECT_EQ(make_dry_run_log("P'\n", "/bin/zsh", {}), "sandbox-exec -p 'P'\n' /bin/zsh ");
    // Arguments are joined by single spaces without quotes, so "echo hi" is no longer recognisable
    // as one argument.
    EXPECT_EQ(make_dry_run_log("P", "/bin/sh", {"-c", "echo hi"}), "sandbox-exec -p 'P' /bin/sh -c echo hi");
    std::string tag = make_message_tag();
    // The process id sets apart the tags of processes running at the same time. What follows it
    // varies, so only the beginning is compared.
    EXPECT_TRUE(tag.starts_with("VEMO-SBX-" + std::to_string(::getpid()) + "-")) << tag;
    EXPECT_EQ(make_log_predicate("T"), "process == \"kernel\" AND eventMessage CONTAINS \"T\"");
}

TEST(DenialReport, ParsesWatcherOutput) {
    // Dereferences the report without a check, so assert that there is one before calling this.
    auto files = [](const std::optional<DenialReport>& report) {
        std::vector<std::string> out;
        for (const auto& r : report->resources) out.push_back(std::get<FileWrite>(r).path);
        return out;
    };

    // Text before the first bracket is skipped. A complete empty array is a valid report without
    // denials, which differs from no report at all.
    auto empty = parse_denial_report("Filtering the log data using \"x\"\n[]\n");
    ASSERT_TRUE(empty);
    EXPECT_FALSE(empty->hit_restricted);
    EXPECT_TRUE(empty->resources.empty());

    // No closing bracket: one is added. Records without a match still count as a hit.
    auto open = parse_denial_report(
        "Filtering...\n[{\"eventMessage\":\"Sandbox: sh(1) deny(1) file-write-create /etc/a b\\nVEMO-SBX-1\","
        "\"other\":1},\n{\"eventMessage\":\"VEMO-SBX-1 something else\"},\n[\"deny file-write-unlink  /tmp/x\"],"
        "{\"eventMessage\":\"file-write-data /etc/a b\"}");
    ASSERT_TRUE(open);
    EXPECT_TRUE(open->hit_restricted);
    // The first path contains a space and ends at the line break before the tag. The second record
    // has no path, the third is a bare array with two spaces before its path, and the fourth
    // repeats the first path.
    EXPECT_EQ(files(open), (std::vector<std::string>{"/etc/a b", "/tmp/x"}));  // each path once
    // Neither the repeated path nor the record without one counts as omitted.
    EXPECT_EQ(open->omitted, 0u);

    // A path must begin with a slash to be listed, but the record still counts as a hit.
    auto only_unmatched = parse_denial_report("[{\"eventMessage\":\"VEMO-SBX-1 file-write-create relative\"}]");
    ASSERT_TRUE(only_unmatched);
    EXPECT_TRUE(only_unmatched->hit_restricted);
    EXPECT_TRUE(only_unmatched->resources.empty());

    // The first distinct paths within the bounds are named; the rest, and the counts of records
    // that stand for paths left out, are counted.
    std::string many = "[";
    for (std::size_t i = 0; i < report_path_limit + 5; ++i) {
        many += "{\"eventMessage\":\"deny(1) file-write-create /p" + std::to_string(i) + "\"},";
    }
    many += "{\"eventMessage\":\"" + omitted_denials_message(100) + "\\nVEMO-SBX-1\"},";
    // "/p0" is already listed, so it adds nothing even though the limit has been reached.
    many += "{\"eventMessage\":\"deny(1) file-write-create /p0\"}]";
    auto bounded = parse_denial_report(many);
    ASSERT_TRUE(bounded);
    ASSERT_EQ(bounded->resources.size(), report_path_limit);
    EXPECT_EQ(std::get<FileWrite>(bounded->resources.back()).path, "/p" + std::to_string(report_path_limit - 1));
    // Five paths past the limit plus the 100 that the summary record stands for.
    EXPECT_EQ(bounded->omitted, 105u);
    // With the letter added, each path is a third of the limit plus two characters (rounded down
    // at most), so two fit and a third would exceed it; the other two are counted.
    const std::string long_path = "/" + std::string(report_text_limit / 3, 'x');
    std::string wide = "[";
    for (char c : std::string("abcd")) wide += "{\"eventMessage\":\"file-write-data " + long_path + c + "\"},";
    // Turns the comma after the last record into the closing bracket.
    wide.back() = ']';
    auto within_size = parse_denial_report(wide);
    ASSERT_TRUE(within_size);
    EXPECT_EQ(within_size->resources.size(), 2u);
    EXPECT_EQ(within_size->omitted, 2u);

    // Adding a bracket does not rescue these: after a trailing comma the text is still not valid
    // JSON, and "[1, 2" closes into an array whose elements are no records. A message field that
    // is absent or not a string rejects the whole report.
    for (const char* bad : {"", "no bracket at all", "[{\"eventMessage\":\"a\"},", "[{\"message\":\"a\"}]",
                            "[{\"eventMessage\":1}]", "[1, 2"}) {
        EXPECT_FALSE(parse_denial_report(bad)) << bad;
    }
}

}  // namespace
}  // namespace corvo::sandbox
