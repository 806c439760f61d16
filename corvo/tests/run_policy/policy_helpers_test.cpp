/*
 * Checks the small functions on which run decisions rest, mostly by walking tables of inputs and
 * expected answers. They cover matching commands and paths against patterns, finding file paths in
 * tool parameters, sorting tools and shells into kinds, decoding the IDE's settings, and turning a
 * sandbox check into a status and a repair command. The tests call the functions directly, with no
 * fakes and no shared state, so a new rule usually means a new row in a table.
 */
#include "domain/run_policy/auto_run_config.hpp"
#include "domain/run_policy/policy_helpers.hpp"
#include "domain/run_policy/sandbox_readiness.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <set>

namespace corvo::run_policy {
namespace {

namespace bj = boost::json;
using V = std::vector<std::string>;
using toolcall::ToolName;

// Each subject needs some pattern that covers it. A pattern without an asterisk is a plain,
// case-sensitive prefix, which is why git covers github-cli and an empty pattern covers anything.
// With an asterisk it becomes a regular expression for the whole subject, where one asterisk stops
// at a slash and two cross it.
TEST(CommandPatterns, CoverEverySubjectOrNothing) {
    struct Case {
        V subjects;
        V patterns;
        bool covered;
    };
    // The first three rows fix the empty cases: no patterns means not covered, even when there are
    // no subjects either, while no subjects against some pattern counts as covered. In the fifth
    // row npm install is covered but yarn is not, so the whole answer is false.
    const Case cases[] = {
        {{}, {}, false},
        {{"ls"}, {}, false},
        {{}, {"x"}, true},
        {{"npm install", "npm test"}, {"npm "}, true},
        {{"npm install", "yarn"}, {"npm "}, false},
        {{"git status"}, {"git *"}, true},
        {{"git log a/b"}, {"git *"}, false},
        {{"git log a/b"}, {"git **"}, true},
        {{"src/a/b.txt", "src/"}, {"src/**"}, true},
        {{"src/a.txt"}, {"src/*"}, true},
        {{"src/a/b.txt"}, {"src/*"}, false},
        {{"a.py", "a_py"}, {"*.py"}, true},
        {{"xa.py"}, {"a*.py"}, false},  // anchored at both ends
        {{"b"}, {"a(*", "b"}, true},     // a pattern that does not compile covers nothing; the next one is tried
        {{"a(x"}, {"a(*"}, false},
        {{"git status"}, {"Git"}, false},
        {{"github-cli"}, {"git"}, true},
        {{"anything"}, {""}, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(match_command_patterns(c.subjects, c.patterns), c.covered)
            << testing::PrintToString(c.subjects) << " / " << testing::PrintToString(c.patterns);
    }
    // The dot is copied unescaped and so matches any character, which is how the pattern *.py
    // covers a_py above. Both slashes remain required: a/b/x.c fits this expression, a/x.c does
    // not.
    EXPECT_EQ(wildcard_pattern_regex("a/**/*.c"), "^a/.*/[^/]*.c$");
}

// The tool decides which key is read: file_path for the writing tools, file_paths for the deleting
// ones. Entries that are not strings are skipped, as the 3 is here, and a value of the wrong type
// or parameters that are no object give an empty list. view_file yields nothing even though its
// parameters hold a path.
TEST(ToolFilePaths, ByTool) {
    const bj::value one = {{"file_path", "/w/a"}};
    const bj::value many = {{"file_paths", bj::array{"a", 3, "b"}}};
    EXPECT_EQ(extract_tool_file_paths(one, ToolName::write_to_file), V{"/w/a"});
    EXPECT_EQ(extract_tool_file_paths(one, ToolName::SearchReplace), V{"/w/a"});
    EXPECT_EQ(extract_tool_file_paths(bj::value{{"file_path", 7}}, ToolName::Write), V{});
    EXPECT_EQ(extract_tool_file_paths(many, ToolName::delete_file), (V{"a", "b"}));
    EXPECT_EQ(extract_tool_file_paths(bj::value{{"file_paths", "a"}}, ToolName::DeleteFile), V{});
    EXPECT_EQ(extract_tool_file_paths(one, ToolName::view_file), V{});
    EXPECT_EQ(extract_tool_file_paths(bj::value("x"), ToolName::write_to_file), V{});
}

TEST(PolicyTools, GovernedKindsAndShells) {
    // Names that begin with mcp_ are governed whatever follows, and are treated as run_mcp. The
    // prefix is case-sensitive, so MCP_x below is not governed.
    for (std::string name : {"mcp_server_tool", "run_command", "RunCommand", "delete_file", "run_mcp",
                             "supabase_apply_migration", "ExitPlanMode", "DeleteFile", "AskUserQuestion", "NotifyUser"})
        EXPECT_TRUE(needs_confirm_policy(name)) << name;
    for (std::string name : {"MCP_x", "view_file", "write_to_file", "nonsense", ""})
        EXPECT_FALSE(needs_confirm_policy(name)) << name;
    EXPECT_EQ(policy_tool_kind("mcp_github_create_issue"), ToolName::run_mcp);

    // Capitals and version suffixes do not hinder recognition, and both sh and an empty name come
    // out as bash.
    const std::pair<std::string, ShellKind> shells[] = {
        {"bash", ShellKind::bash},         {"GitBash", ShellKind::bash},  {"fish", ShellKind::fish},
        {"ZSH", ShellKind::zsh},           {"pwsh", ShellKind::powershell}, {"PowerShell7+", ShellKind::powershell},
        {"powershell5", ShellKind::powershell}, {"sh", ShellKind::bash}, {"", ShellKind::bash},
    };
    for (const auto& [name, kind] : shells) EXPECT_EQ(parse_shell_kind(name), kind) << name;
}

TEST(PolicyTools, RandomAlphanumeric) {
    EXPECT_EQ(random_alphanumeric(0), "");
    // 50 rounds of 40 give 2000 draws. With 62 equally likely characters a given one is missed
    // with a chance of about e to the power of -32, so the bound below does not fail by bad luck.
    std::set<char> seen;
    for (int i = 0; i < 50; ++i)
        for (char c : random_alphanumeric(40)) {
            // isalnum is undefined for negative values, which a plain char can hold, hence the
            // cast.
            EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << c;
            seen.insert(c);
        }
    EXPECT_GT(seen.size(), 50u);  // all 62 are reachable, not just a few
}

TEST(AutoRunConfigRecord, DecodesTheIdeReply) {
    // The unknown key extra has to be skipped without failing the decode.
    const auto full = json::from_text<AutoRunConfig>(
        R"({"ide":{"mcpAutoRun":"alwaysRun","commandMode":"whitelist"},"vond":{"mcpAutoRun":"alwaysAsk","commandMode":"alwaysRun"},)"
        R"("commands":{"allowList":["npm"],"denyList":["rm"]},"confirmMode":"default","runModeVersion":"v2",)"
        R"("fileOp":{"mode":"alwaysRun","allowPaths":["/etc/"]},"extra":1})");
    ASSERT_TRUE(full) << full.error().message;
    EXPECT_EQ(full->ide.command_mode, AutoRunMode::whitelist);
    EXPECT_EQ(full->vond.mcp_auto_run, AutoRunFlag::alwaysAsk);
    EXPECT_EQ(full->commands.deny_list, V{"rm"});
    EXPECT_EQ(full->run_mode_version, "v2");
    EXPECT_EQ(full->file_op.mode, FileOpMode::alwaysRun);

    // These flags are the default ones, so a reply that leaves out runModeVersion and fileOp must
    // decode to exactly the default record. Changing a default means changing this text too.
    const std::string flags = R"("ide":{"mcpAutoRun":"alwaysAsk","commandMode":"alwaysAsk"},"vond":{"mcpAutoRun":"alwaysRun","commandMode":"blacklist"},)";
    const auto minimal = json::from_text<AutoRunConfig>(
        "{" + flags + R"("commands":{"allowList":[],"denyList":[]},"confirmMode":"default"})");
    ASSERT_TRUE(minimal) << minimal.error().message;
    EXPECT_EQ(*minimal, default_auto_run_config());

    // Three reasons to reject a reply: confirmMode is missing, a mode has an unknown name, or a
    // key appears twice, even at the top level with valid values.
    for (std::string bad : std::vector<std::string>{"{" + flags + R"("commands":{"allowList":[],"denyList":[]}})",
                            R"({"ide":{"mcpAutoRun":"alwaysAsk","commandMode":"sometimes"},"vond":{"mcpAutoRun":"alwaysRun","commandMode":"blacklist"},"commands":{"allowList":[],"denyList":[]},"confirmMode":"default"})",
                            "{" + flags + R"("commands":{"allowList":[],"denyList":[]},"confirmMode":"a","confirmMode":"b"})"})
        EXPECT_FALSE(json::from_text<AutoRunConfig>(bad)) << bad;
}

TEST(SandboxStatus, FromCheckAndPath) {
    using R = sandbox::EnvironmentCheckResult;
    // The record is filled by position, so the arguments must follow the declaration order of its
    // fields.
    auto make = [](bool s, bool k, bool d, bool pd, bool pc, bool c) { return R{s, k, d, pd, pc, c}; };
    const std::optional<std::string> path = "/opt/vemo-sandbox";
    struct Case {
        std::optional<std::string> path;
        R check;
        SandboxStatus status;
    };
    // The rows show the precedence. A missing path or an unsupported system gives unavailable even
    // when all else is ready. Next a kernel that is not ready asks for manual recovery, although
    // dependencies and configuration are missing as well. Only then does automatic recovery come
    // up: rows five and seven both lack just the configuration, and the fifth flag alone decides
    // between needing privilege and not. Row four has nothing missing, so the two privilege flags
    // do not matter.
    const Case cases[] = {
        {std::nullopt, make(true, true, true, false, false, true), {"unavailable", std::nullopt}},
        {path, make(false, true, true, false, false, true), {"unavailable", std::nullopt}},
        {path, make(true, false, false, false, false, false), {"to_recovery", "user_manual_recovery_kernel"}},
        {path, make(true, true, true, true, true, true), {"available", std::nullopt}},
        {path, make(true, true, true, false, true, false), {"to_recovery", "auto_recovery_needs_privilege"}},
        {path, make(true, true, false, true, false, true), {"to_recovery", "auto_recovery_needs_privilege"}},
        {path, make(true, true, true, false, false, false), {"to_recovery", "auto_recovery_none_privilege"}},
    };
    for (const auto& c : cases) EXPECT_EQ(derive_sandbox_status(c.path, c.check), c.status) << json::debug_form(c.check);
}

TEST(UpsertCommandLine, QuotesEveryValueAndPutsSudoFirst) {
    using sandbox::PermissionKind;
    const std::vector<sandbox::SandboxPermission> perms = {
        {PermissionKind::file_inherit_user, "/w/a b"},
        {PermissionKind::file_read_only, "/w/\"q\"$x`y`\\z"},
        {PermissionKind::network_allow, "example.com"},
    };
    // Inside double quotes sh still interprets the double quote, dollar sign, backtick and
    // backslash, so each of these gets a backslash in front. A space needs only the quotes. The
    // kind of a permission picks both the option and the word before the colon.
    EXPECT_EQ(upsert_config_command_line(true, "/opt/vemo sandbox", "/s", "p1", perms),
              R"(sudo "/opt/vemo sandbox" upsert-config --check-and-recovery-env --storage-path "/s" --config-name "p1")"
              R"( --file-perm "inherit:/w/a b" --file-perm "readonly:/w/\"q\"\$x\`y\`\\z" --net-perm "allow:example.com")");
    // An empty name is still written as a pair of quotes; without them the option would lose its
    // value.
    EXPECT_EQ(upsert_config_command_line(false, "/v", "/s", "", {}),
              R"("/v" upsert-config --check-and-recovery-env --storage-path "/s" --config-name "")");
}

}  // namespace
}  // namespace corvo::run_policy
