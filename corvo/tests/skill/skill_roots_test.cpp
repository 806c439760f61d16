// Skill roots, the skill configuration files and the path of a loaded skill.

#include "skill/skill_fixture.hpp"

#include "domain/skill/knowledge_loader.hpp"

namespace corvo::skill {
namespace {

using testing::FakeIde;
using testing::ScopedEnv;
using testing::SkillDirs;
using testing::run;
using testing::write_file;

TEST_F(SkillDirs, RootsFollowTheEnvironment) {
    EXPECT_EQ(builtin_skills_dir(), (data() / "builtin_skills").string());
    EXPECT_EQ(global_skill_roots(false), (std::vector<std::string>{(data() / "skills").string()}));
    // The order matters to callers: the data folder's root comes first, the home's .agents root
    // second.
    EXPECT_EQ(global_skill_roots(true),
              (std::vector<std::string>{(data() / "skills").string(), (home() / ".agents" / "skills").string()}));
    EXPECT_EQ(*project_skill_roots("/p", true), (std::vector<std::string>{"/p/.vemo/skills", "/p/.agents/skills"}));
    EXPECT_EQ(*project_skill_roots("/p", false), (std::vector<std::string>{"/p/.vemo/skills"}));
    EXPECT_EQ(knowledges_dir("/w"), std::filesystem::path("/w/.vemo/knowledges"));
    EXPECT_TRUE(is_agents_root("/h/.agents/skills"));
    // The folder must be named exactly ".agents"; a name that merely ends in those letters does
    // not qualify.
    EXPECT_FALSE(is_agents_root("/h/x.agents/skills"));
    {
        // Without the variable the builtin skills move to .vemo-local under the home folder.
        ScopedEnv no_data("KESTO_USER_DATA_DIR", std::nullopt);
        EXPECT_EQ(builtin_skills_dir(), (home() / ".vemo-local" / "builtin_skills").string());
    }
    {
        // An empty HOME counts as a missing one, so the lookup goes on to USERPROFILE instead of
        // building a path from "".
        ScopedEnv empty_home("HOME", "");
        ScopedEnv profile("USERPROFILE", "/w");
        EXPECT_EQ(global_skill_roots(true).back(), "/w/.agents/skills");
    }
    // The error needs both variables to be missing, which is why USERPROFILE is set only after it
    // has been checked.
    ScopedEnv no_home("HOME", std::nullopt);
    auto agents = home_agents_skills_dir();
    ASSERT_FALSE(agents);
    EXPECT_TRUE(agents.error().starts_with("HOME/USERPROFILE environment variable not found: "));
    ScopedEnv profile("USERPROFILE", "/u");
    EXPECT_EQ(home_agents_skills_dir(), "/u/.agents/skills");
}

TEST_F(SkillDirs, OnlyAWellFormedConfigurationDisablesSkills) {
    const auto file = data() / "skill-config.json";
    // One flaw discards the whole list: ["a", 3] yields nothing, not {"a"}. The same goes for a
    // repeated key, text after the object and a top level that is not an object. Unknown keys are
    // ignored, and a name listed twice ends up once in the set.
    const std::pair<std::string, std::unordered_set<std::string>> cases[] = {
        {R"({"disabledSkills": ["pdf", "pdf", "x"]})", {"pdf", "x"}},
        {R"({"disabledSkills": [], "other": 1})", {}},
        {R"({})", {}},
        {R"({"disabledSkills": ["a", 3]})", {}},
        {R"({"disabledSkills": ["a"], "disabledSkills": ["b"]})", {}},
        {R"({"disabledSkills": ["a"]} trailing)", {}},
        {R"(["a"])", {}},
    };
    for (const auto& [text, expected] : cases) {
        write_file(file, text);
        EXPECT_EQ(read_skill_config(file), expected) << text;
    }
    write_file(file, R"({"disabledSkills": ["pdf"]})");
    EXPECT_TRUE(is_skill_disabled("pdf"));
    // Names are compared exactly, with no case folding and no trimming.
    EXPECT_FALSE(is_skill_disabled("PDF"));
    EXPECT_FALSE(is_skill_disabled("pdf "));
    // With KESTO_USER_DATA_DIR set, the file in the home's .vemo is not read.
    std::filesystem::remove(file);
    write_file(home() / ".vemo" / "skill-config.json", R"({"disabledSkills": ["pdf"]})");
    EXPECT_FALSE(is_skill_disabled("pdf"));
    // The same home file counts as soon as the variable is gone, which shows that the check above
    // failed to find "pdf" because of the location and not the content.
    ScopedEnv no_data("KESTO_USER_DATA_DIR", std::nullopt);
    EXPECT_TRUE(is_skill_disabled("pdf"));
    // A missing file reads as an empty set, so it disables nothing.
    EXPECT_TRUE(read_skill_config(root_ / "missing.json").empty());
    // A workspace's configuration may be a file of many gigabytes that takes no room: one past the
    // bound is not read, however it starts.
    write_file(file, R"({"disabledSkills": ["pdf"]})" + std::string(max_skill_file_bytes, ' '));
    // Trailing spaces are legal JSON, so only the size can explain the empty result: the text is
    // 27 bytes longer than the bound.
    EXPECT_TRUE(read_skill_config(file).empty());
}

Skill skill(std::string folder, SkillScope scope, bool from_agents = false) {
    Skill s;
    // The name must be copied before the next line moves the string away; swapped, it would be
    // taken from a moved-from string.
    s.name = folder;
    s.folder_name = std::move(folder);
    s.scope = scope;
    s.from_agents = from_agents;
    return s;
}

TEST_F(SkillDirs, AGlobalSkillIsReportedInTheRootItWasLoadedFrom) {
    FakeIde ide;
    ide.product = (root_ / "product").string();
    const chat::AgentContext context;
    std::filesystem::create_directories(data() / "skills" / "pdf");
    // Loaded from <user data dir>/skills; the IDE's product folder holds no copy.
    EXPECT_EQ(run(find_skill_path(ide, {}, skill("pdf", SkillScope::Global), context)),
              (data() / "skills" / "pdf").string());
    // From here "pdf" exists under both roots, so from_agents alone decides which path is
    // reported.
    std::filesystem::create_directories(home() / ".agents" / "skills" / "pdf");
    EXPECT_EQ(run(find_skill_path(ide, {}, skill("pdf", SkillScope::Global, true), context)),
              (home() / ".agents" / "skills" / "pdf").string());
    // With the agents folder switched off, a skill marked as coming from it is looked up in the
    // data folder instead.
    ide.agents = false;
    EXPECT_EQ(run(find_skill_path(ide, {}, skill("pdf", SkillScope::Global, true), context)),
              (data() / "skills" / "pdf").string());
    // Nowhere on disk: the untested product path, or the IDE's failure.
    EXPECT_EQ(run(find_skill_path(ide, {}, skill("gone", SkillScope::Global), context)),
              (root_ / "product" / "skills" / "gone").string());
    ide.product = std::unexpected(ide_command::IdeCommandInvokeError::rpc("IDE Command timeout: Elapsed(())"));
    auto failed = run(find_skill_path(ide, {}, skill("gone", SkillScope::Global), context));
    ASSERT_FALSE(failed);
    // The raw string needs the ~ delimiter because the message itself contains a parenthesis
    // followed by a quote, which would end a plain one.
    EXPECT_EQ(failed.error(), R"~(Failed to get product data folder path: RpcError("IDE Command timeout: Elapsed(())"))~");
}

TEST_F(SkillDirs, OtherScopesSearchTheWorkspaceFoldersInOrder) {
    FakeIde ide;
    const chat::AgentContext context;
    const std::vector<std::string> both{ws_text("a"), ws_text("b")};

    Skill builtin = skill("x", SkillScope::Builtin);
    builtin.is_builtin = true;
    // An empty path is a successful answer meaning "no path", not an error. A builtin skill gets
    // it without a single call to the IDE.
    EXPECT_EQ(run(find_skill_path(ide, both, builtin, context)), "");
    EXPECT_EQ(ide.agents_calls + ide.product_calls, 0);

    // Folder "a" holds only the nested deploy.md, so the plain name has to pass over it and match
    // in "b", although "a" is searched first.
    write_file(ws("b") / ".vemo" / "commands" / "deploy.md", "x");
    write_file(ws("b") / ".vemo" / "commands" / "deploy.prod.md", "x");
    write_file(ws("a") / ".vemo" / "commands" / "sub" / "deploy.md", "x");
    EXPECT_EQ(run(find_skill_path(ide, both, skill("deploy", SkillScope::Command), context)),
              (ws("b") / ".vemo/commands/deploy.md").string());
    // The ".md" is appended to the name. Replacing an extension would turn "deploy.prod" into
    // "deploy.md" and find the wrong file.
    EXPECT_EQ(run(find_skill_path(ide, both, skill("deploy.prod", SkillScope::Command), context)),
              (ws("b") / ".vemo/commands/deploy.prod.md").string());
    EXPECT_EQ(run(find_skill_path(ide, both, skill("sub/deploy", SkillScope::Command), context)),
              (ws("a") / ".vemo/commands/sub/deploy.md").string());
    EXPECT_EQ(run(find_skill_path(ide, both, skill("review", SkillScope::Command), context)), "");

    // No k.md was written, so this path is built from the first workspace folder without looking
    // at the disk. The name already carries its extension, unlike a command's.
    EXPECT_EQ(run(find_skill_path(ide, both, skill("k.md", SkillScope::ShadowKnowledge), context)),
              (ws("a") / ".vemo/knowledges/k.md").string());
    EXPECT_EQ(run(find_skill_path(ide, {}, skill("k.md", SkillScope::ShadowKnowledge), context)), "");

    // Both folders get a "lint", so the result shows which one the search prefers: the recorded
    // source folder if there is one, otherwise the first in the list.
    std::filesystem::create_directories(ws("a") / ".vemo" / "skills" / "lint");
    std::filesystem::create_directories(ws("b") / ".vemo" / "skills" / "lint");
    Skill from_b = skill("lint", SkillScope::Project);
    from_b.source_workspace_folder = ws_text("b");
    EXPECT_EQ(run(find_skill_path(ide, both, from_b, context)), (ws("b") / ".vemo/skills/lint").string());
    EXPECT_EQ(run(find_skill_path(ide, both, skill("lint", SkillScope::Project), context)),
              (ws("a") / ".vemo/skills/lint").string());
    // Folder "a" now has "lint" under both of its roots, and from_agents picks between them.
    std::filesystem::create_directories(ws("a") / ".agents" / "skills" / "lint");
    EXPECT_EQ(run(find_skill_path(ide, both, skill("lint", SkillScope::Project, true), context)),
              (ws("a") / ".agents/skills/lint").string());
    Skill missing = skill("none", SkillScope::Project);
    missing.source_workspace_folder = ws_text("b");
    // When the skill is found nowhere, the answer falls back to the first workspace folder, "a",
    // and not to the recorded source "b".
    EXPECT_EQ(run(find_skill_path(ide, both, missing, context)), (ws("a") / ".vemo/skills/none").string());
    // Earlier lookups have already raised the counter, so only the difference shows that an empty
    // folder list leaves the IDE alone.
    const int before = ide.agents_calls;
    EXPECT_EQ(run(find_skill_path(ide, {}, skill("none", SkillScope::Project), context)), "");
    EXPECT_EQ(ide.agents_calls, before);
    // A recorded source folder does not help here: the skill is not in it, and there is no first
    // folder to fall back to.
    EXPECT_EQ(run(find_skill_path(ide, {}, missing, context)), "");
}

}  // namespace
}  // namespace corvo::skill
