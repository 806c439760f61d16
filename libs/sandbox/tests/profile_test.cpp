#include "corvo/sandbox/macos_sandbox.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace corvo::sandbox {
namespace {

const std::string head =
    "(version 1)\n(allow default)\n(allow file-read*)\n(allow process-info*)\n(allow process-exec (with no-sandbox)\n"
    "  (literal \"/bin/ps\")\n  (literal \"/usr/bin/top\")\n  (literal \"/usr/bin/quota\")\n"
    "  (literal \"/usr/sbin/traceroute\")\n  (literal \"/usr/sbin/traceroute6\"))\n"
    "(deny file-write* (with message \"TAG\"))\n";
const std::string devices =
    "(allow file-write* (literal \"/dev/null\"))\n(allow file-write* (literal \"/dev/zero\"))\n"
    "(allow file-write* (literal \"/dev/random\"))\n(allow file-write* (literal \"/dev/urandom\"))\n"
    "(allow file-write* (literal \"/dev/dtracehelper\"))\n(allow file-write* (literal \"/dev/tty\"))\n"
    "(allow file-write* (literal \"/dev/ptmx\"))\n(allow file-write* (literal \"/dev/fd/1\"))\n"
    "(allow file-write* (literal \"/dev/fd/2\"))\n(allow file-write* (literal \"/dev/autofs_nowait\"))\n"
    "(allow file-write* (regex \"^/dev/tty.*\"))\n(allow file-write* (regex \"^/dev/pty.*\"))\n";

TEST(Profile, LinesForRuleSets) {
    struct Case {
        WriteLists lists;
        std::string inherit_lines;
        std::string read_only_lines;
    };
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
        EXPECT_EQ(build_profile(c.lists, "TAG"), head + c.inherit_lines + devices + c.read_only_lines);
    }
}

TEST(Profile, WriteListsCanonicalisePathsThatExist) {
    test::TempDir dir;
    auto real = dir.path() / "real";
    std::filesystem::create_directories(real);
    std::filesystem::create_directory_symlink(real, dir.path() / "link");
    auto canonical_real = std::filesystem::canonical(real).string();
    SandboxConfig config{"c",
                         {{PermissionKind::network_allow, "example.com"},
                          {PermissionKind::file_read_only, (dir.path() / "link").string()},
                          {PermissionKind::file_inherit_user, (dir.path() / "link" / ".." / "real").string()},
                          {PermissionKind::file_inherit_user, "/no/such/../path"},
                          {PermissionKind::network_deny, "1.2.3.4"}}};
    auto lists = make_write_lists(config);
    EXPECT_EQ(lists.inherit, (std::vector<std::string>{canonical_real, "/no/such/../path"}));
    EXPECT_EQ(lists.read_only, (std::vector<std::string>{canonical_real}));
}

TEST(Profile, DryRunLogAndTag) {
    EXPECT_EQ(make_dry_run_log("P'\n", "/bin/zsh", {}), "sandbox-exec -p 'P'\n' /bin/zsh ");
    EXPECT_EQ(make_dry_run_log("P", "/bin/sh", {"-c", "echo hi"}), "sandbox-exec -p 'P' /bin/sh -c echo hi");
    std::string tag = make_message_tag();
    EXPECT_TRUE(tag.starts_with("VEMO-SBX-" + std::to_string(::getpid()) + "-")) << tag;
    EXPECT_EQ(make_log_predicate("T"), "process == \"kernel\" AND eventMessage CONTAINS \"T\"");
}

TEST(DenialReport, ParsesWatcherOutput) {
    auto files = [](const std::optional<DenialReport>& report) {
        std::vector<std::string> out;
        for (const auto& r : report->resources) out.push_back(std::get<FileWrite>(r).path);
        return out;
    };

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
    EXPECT_EQ(files(open), (std::vector<std::string>{"/etc/a b", "/tmp/x", "/etc/a b"}));

    auto only_unmatched = parse_denial_report("[{\"eventMessage\":\"VEMO-SBX-1 file-write-create relative\"}]");
    ASSERT_TRUE(only_unmatched);
    EXPECT_TRUE(only_unmatched->hit_restricted);
    EXPECT_TRUE(only_unmatched->resources.empty());

    for (const char* bad : {"", "no bracket at all", "[{\"eventMessage\":\"a\"},", "[{\"message\":\"a\"}]",
                            "[{\"eventMessage\":1}]", "[1, 2"}) {
        EXPECT_FALSE(parse_denial_report(bad)) << bad;
    }
}

}  // namespace
}  // namespace corvo::sandbox
