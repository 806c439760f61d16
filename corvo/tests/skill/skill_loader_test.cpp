// The merged skill list of a request: sources, precedence, commands and knowledges.

#include "skill/skill_fixture.hpp"

#include "../telemetry_bridge/log_capture.hpp"

#include "domain/skill/knowledge_loader.hpp"
#include "domain/skill/skill_loader.hpp"

#include <sys/stat.h>

namespace corvo::skill {
namespace {

namespace fs = std::filesystem;
using testing::SkillDirs;
using testing::skill_md;
using testing::write_file;

// Returns the first match as a pointer into the list, so it is good only as long as the list
// lives. Called on a temporary list, it can be compared with nullptr but not read afterwards.
const Skill* find(const std::vector<Skill>& list, std::string_view name) {
    for (const auto& s : list)
        if (s.name == name) return &s;
    return nullptr;
}

std::vector<std::string> names(const std::vector<Skill>& list) {
    std::vector<std::string> out;
    for (const auto& s : list) out.push_back(s.name);
    return out;
}

// Lays out one clash of names for each rule of precedence and loads everything in one go, so the
// sorted list of names shows the outcome of all of them at once.
TEST_F(SkillDirs, SourcesMergeByNameWithTheirPrecedence) {
    // Takes the place of the compiled-in skill of the same name.
    write_file(data() / "builtin_skills" / "skill-creator" / "SKILL.md", skill_md("skill-creator", "from disk"));
    write_file(data() / "builtin_skills" / "broken" / "SKILL.md", "no frontmatter");
    write_file(data() / "skills" / "pdf" / "SKILL.md", skill_md("pdf", "global"));
    write_file(home() / ".agents" / "skills" / "pdf" / "SKILL.md", skill_md("pdf", "agents copy"));
    write_file(data() / "skills" / "lint" / "SKILL.md", skill_md("lint", "global lint"));
    write_file(data() / "skills" / "off" / "SKILL.md", skill_md("off"));
    // A skill disabled in the global configuration stays in the list with enabled set to false.
    // One disabled by a workspace's configuration, like "hidden" below, does not appear at all.
    write_file(data() / "skill-config.json", R"({"disabledSkills": ["off"]})");
    // A project skill replaces the global one of the same name.
    write_file(ws("a") / ".vemo" / "skills" / "lint" / "SKILL.md", skill_md("lint", "project lint"));
    // Two workspaces with the same skill keep both; each name then gets its workspace folder's
    // name in brackets.
    write_file(ws("a") / ".vemo" / "skills" / "deploy" / "SKILL.md", skill_md("deploy", "a deploy"));
    write_file(ws("b") / ".vemo" / "skills" / "deploy" / "SKILL.md", skill_md("deploy", "b deploy"));
    write_file(ws("b") / ".vemo" / "skills" / "hidden" / "SKILL.md", skill_md("hidden"));
    write_file(ws("b") / ".vemo" / "skill-config.json", R"({"disabledSkills": ["hidden"]})");
    write_file(ws("b") / ".vemo" / "skills" / "review" / "SKILL.md", skill_md("review", "a skill"));
    // A command wins over a project skill with its name, so "review" ends up with the command
    // scope.
    write_file(ws("b") / ".vemo" / "commands" / "review.md", "---\ndescription: a command\n---\nrun it");
    write_file(ws("a") / ".vemo" / "knowledges" / "guides" / "setup.md", "How to set up.");
    // Its title clashes with a skill, and knowledge does not replace one: it is listed as "lint
    // [lint.md]" next to it.
    write_file(ws("a") / ".vemo" / "knowledges" / "lint.md", "---\ntitle: lint\n---\nlint notes");

    bridge_test::LogCapture log;
    // The flag switches the .agents folders on, which the copy of "pdf" needs in order to be
    // considered at all.
    auto all = load_all_skills({ws_text("a"), ws_text("b")}, true);
    EXPECT_EQ(names(all), (std::vector<std::string>{"deploy [a]", "deploy [b]", "guides / setup", "lint",
                                                    "lint [lint.md]", "off", "pdf", "review", "skill-creator"}));
    EXPECT_EQ(find(all, "skill-creator")->description, "from disk");
    EXPECT_TRUE(find(all, "skill-creator")->is_builtin);
    EXPECT_EQ(find(all, "pdf")->description, "global");
    EXPECT_FALSE(find(all, "pdf")->from_agents);
    EXPECT_EQ(find(all, "lint")->description, "project lint");
    EXPECT_EQ(find(all, "lint")->scope, SkillScope::Project);
    EXPECT_FALSE(find(all, "off")->enabled);
    EXPECT_EQ(find(all, "deploy [b]")->source_workspace_folder, ws_text("b"));
    EXPECT_EQ(find(all, "review")->scope, SkillScope::Command);
    // The file has no front matter, so its name comes from the path, with " / " between the parts
    // and no extension, and its description is made from the path.
    const Skill* setup = find(all, "guides / setup");
    EXPECT_EQ(setup->description, "Knowledge from .vemo/knowledges/guides/setup.md");
    EXPECT_EQ(setup->detail, "Source: .vemo/knowledges/guides/setup.md\n\nHow to set up.");
    EXPECT_EQ(setup->folder_name, "guides/setup.md");
    EXPECT_FALSE(setup->user_invocable);
    EXPECT_TRUE(log.contains("Failed to load builtin skill from " + (data() / "builtin_skills/broken/SKILL.md").string()));
    EXPECT_TRUE(log.contains("[load_all_skills] sorted skills: "));

    // Without workspace folders only the compiled-in, builtin and global skills remain.
    EXPECT_EQ(names(load_all_skills({}, false)), (std::vector<std::string>{"lint", "off", "pdf", "skill-creator"}));
}

// Contrast with the .vemo folders, where the project's "lint" would replace the global one: an
// .agents skill only fills a name that is still free.
TEST_F(SkillDirs, AgentsCopiesNeverReplaceAndProjectAgentsSkillsKeepTheGlobalOne) {
    write_file(data() / "skills" / "lint" / "SKILL.md", skill_md("lint", "global"));
    write_file(ws("a") / ".agents" / "skills" / "lint" / "SKILL.md", skill_md("lint", "agents"));
    write_file(ws("a") / ".agents" / "skills" / "fmt" / "SKILL.md", skill_md("fmt", "agents fmt"));
    write_file(ws("a") / ".vemo" / "skill-config.json", R"({"disabledSkills": ["fmt"]})");
    auto all = load_all_skills({ws_text("a")}, true);
    EXPECT_EQ(find(all, "lint")->description, "global");
    // The folder's configuration is not consulted for an agents skill.
    ASSERT_NE(find(all, "fmt"), nullptr);
    EXPECT_TRUE(find(all, "fmt")->from_agents);
    // The same files with the .agents folders switched off: the skill is gone.
    EXPECT_EQ(find(load_all_skills({ws_text("a")}, false), "fmt"), nullptr);
}

TEST_F(SkillDirs, KnowledgeNamesComeFromTheFrontmatterOrThePath) {
    // A skill that happens to bear the name the knowledge file gets from its path, which forces
    // the suffix in brackets.
    write_file(data() / "skills" / "setup-guide" / "SKILL.md", skill_md("guides / setup"));
    write_file(ws("a") / ".vemo" / "knowledges" / "guides" / "setup.md", "plain");
    // A blank title does not hand over to the name key: the entry is called "blank" after its
    // file, not "setup".
    write_file(ws("a") / ".vemo" / "knowledges" / "blank.md", "---\ntitle: \"  \"\nname: setup\n---\nb");
    // With no title key at all, the name is used.
    write_file(ws("a") / ".vemo" / "knowledges" / "named.md", "---\nname: Named\ndescription: About\n---\nbody");
    auto all = load_all_skills({ws_text("a")}, false);
    EXPECT_NE(find(all, "guides / setup [guides/setup.md]"), nullptr);
    EXPECT_NE(find(all, "blank"), nullptr);
    ASSERT_NE(find(all, "Named"), nullptr);
    EXPECT_EQ(find(all, "Named")->description, "About");
    EXPECT_EQ(find(all, "Named")->detail, "Source: .vemo/knowledges/named.md\n\nbody");
}

// A workspace's skill, command and knowledge files may be links to devices that never end, FIFOs
// nobody writes, files of many gigabytes that take no room (sparse), or no UTF-8: each is skipped
// at once, and the others load.
TEST_F(SkillDirs, AFileThatIsNoPlainTextIsSkippedAndTheOthersLoad) {
    const fs::path vemo = ws("a") / ".vemo";
    write_file(vemo / "skills" / "good" / "SKILL.md", skill_md("good"));
    write_file(vemo / "commands" / "ok.md", "---\ndescription: fine\n---\nrun it");
    write_file(vemo / "knowledges" / "notes.md", "---\ntitle: notes\n---\nsome notes");
    // Neither create_symlink nor mkfifo makes parent folders, so these have to exist first.
    for (const fs::path& folder : {vemo / "skills" / "zero", vemo / "skills" / "fifo"}) fs::create_directories(folder);
    fs::create_symlink("/dev/zero", vemo / "skills" / "zero" / "SKILL.md");
    // Opening a FIFO for reading normally blocks until someone opens it for writing, so a loader
    // that simply opened this one would hang the test.
    ASSERT_EQ(::mkfifo((vemo / "skills" / "fifo" / "SKILL.md").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", vemo / "commands" / "zero.md");
    ASSERT_EQ(::mkfifo((vemo / "commands" / "fifo.md").c_str(), 0600), 0);
    // Past the bound, though each starts as a well-formed file: the rest reads as zero bytes.
    const auto oversized = max_skill_file_bytes + 1;
    write_file(vemo / "skills" / "sparse" / "SKILL.md", skill_md("sparse"));
    fs::resize_file(vemo / "skills" / "sparse" / "SKILL.md", oversized);
    write_file(vemo / "commands" / "sparse.md", "---\ndescription: sparse\n---\n");
    fs::resize_file(vemo / "commands" / "sparse.md", oversized);
    write_file(vemo / "knowledges" / "sparse.md", "---\ntitle: sparse\n---\n");
    fs::resize_file(vemo / "knowledges" / "sparse.md", oversized);
    // Bytes that are no UTF-8 would make the model's request of every turn fail.
    write_file(vemo / "skills" / "latin1" / "SKILL.md", skill_md("latin1", "caf\xe9"));
    // The byte 0xE9 announces a longer UTF-8 sequence, but a line break follows it.
    write_file(vemo / "commands" / "latin1.md", "---\ndescription: caf\xe9\n---\nrun it");

    bridge_test::LogCapture log;
    auto all = load_all_skills({ws_text("a")}, false);
    EXPECT_NE(find(all, "good"), nullptr);
    EXPECT_NE(find(all, "ok"), nullptr);
    EXPECT_NE(find(all, "notes"), nullptr);
    // Each of these has a front matter or a folder that would name it, so finding one means that
    // the file was read after all.
    for (const auto& name : {"zero", "fifo", "sparse", "latin1"}) EXPECT_EQ(find(all, name), nullptr) << name;
    const fs::path commands = vemo / "commands";
    EXPECT_TRUE(log.contains("Failed to load command " + (commands / "fifo.md").string() + ": not a regular file"));
    EXPECT_TRUE(log.contains("Failed to load command " + (commands / "sparse.md").string() + ": File too large"));
    // Byte 20, counted from zero: the opening line takes 4 bytes, "description: " 13 and "caf" 3.
    EXPECT_TRUE(log.contains("Failed to load command " + (commands / "latin1.md").string() +
                             ": stream did not contain valid UTF-8 (invalid byte at 20)"));
}

TEST_F(SkillDirs, CommandsTakeTheirNameFromThePathAndRepairColonValues) {
    const auto dir = ws("a") / ".vemo" / "commands";
    // The name key wins over the path for the name, while folder_name keeps the path without its
    // extension. The body is trimmed at both ends.
    write_file(dir / "review.md", "---\nname: code-review\ndescription: Review the diff\n---\n\n  Look closely.  \n");
    // An empty name falls back to the path, with a colon between the parts for the name and a
    // slash in folder_name.
    write_file(dir / "git" / "commit.md", "---\nname: \"\"\n---\ncommit");
    // A colon followed by a space is not allowed inside a plain YAML value, so this one loads only
    // because it is repaired.
    write_file(dir / "test.md", "---\ndescription: Run tests: unit and e2e\n---\n");
    write_file(dir / "crlf.md", "\r\n---\r\ndescription: d\r\n---\r\nbody\r\n");
    write_file(dir / "notes.txt", "---\nname: no\n---\n");
    // The extension is matched with its case, so this file is passed over just like the .txt one.
    write_file(dir / "cmd.MD", "---\nname: no\n---\n");
    write_file(dir / "broken.md", "# no frontmatter");
    bridge_test::LogCapture log;
    std::vector<Skill> out;
    // The budget is shared by the whole walk and counted down in place. Four commands load and
    // cost one each; the broken file costs nothing.
    std::size_t budget = max_command_files;
    load_commands(dir, dir, out, 0, budget);
    EXPECT_EQ(budget, max_command_files - 4);
    // The walk's order is not what is tested, and the checks by index below need a fixed one.
    sort_skills_by_name(out);
    EXPECT_EQ(names(out), (std::vector<std::string>{"code-review", "crlf", "git:commit", "test"}));
    EXPECT_EQ(out[0].folder_name, "review");
    EXPECT_EQ(out[0].detail, "Look closely.");
    EXPECT_EQ(out[0].scope, SkillScope::Command);
    EXPECT_EQ(out[1].detail, "body");
    EXPECT_EQ(out[2].folder_name, "git/commit");
    EXPECT_EQ(out[3].description, "Run tests: unit and e2e");
    EXPECT_TRUE(log.contains("Failed to load command " + (dir / "broken.md").string() +
                             ": File does not contain frontmatter"));
}

TEST_F(SkillDirs, CommandWalksStopAtTheBudgetAndTheDepth) {
    const auto dir = ws("a") / ".vemo" / "commands";
    for (int i = 0; i < 600; ++i) write_file(dir / ("c" + std::to_string(i) + ".md"), "---\ndescription: d\n---\n");
    // Files that fail to load do not use up the budget, so they cannot push out valid commands.
    for (int i = 0; i < 5; ++i) write_file(dir / ("bad" + std::to_string(i) + ".md"), "nothing");
    bridge_test::LogCapture log;
    std::vector<Skill> out;
    std::size_t budget = max_command_files;
    load_commands(dir, dir, out, 0, budget);
    // 600 valid files are offered and the walk stops at 500, without a message about it.
    EXPECT_EQ(out.size(), 500u);
    EXPECT_FALSE(log.contains("Max command files"));

    // Folder links that loop: each folder is walked once, not 4^20 times.
    const auto looped = ws("a") / ".vemo" / "looped";
    write_file(looped / "one.md", "---\nname: one\n---\n");
    fs::create_directories(looped / "loop");
    for (int i = 0; i < 4; ++i) fs::create_directory_symlink(".", looped / "loop" / ("self" + std::to_string(i)));
    // The walk appends to out and counts budget down, so both are reset before each new one.
    out.clear();
    budget = max_command_files;
    load_commands(looped, looped, out, 0, budget);
    EXPECT_EQ(names(out), (std::vector<std::string>{"one"}));

    const auto deep_root = ws("b") / ".vemo" / "commands";
    std::filesystem::path deep = deep_root;
    // The commands folder itself is depth 0, so nineteen steps down lead to depth 19, the last one
    // that is read. The folder below it is depth 20 and is skipped with a message that names it.
    for (int i = 0; i < 19; ++i) deep /= "d";
    write_file(deep / "ok.md", "---\nname: ok\n---\n");
    write_file(deep / "d" / "too-deep.md", "---\nname: deep\n---\n");
    out.clear();
    budget = max_command_files;
    load_commands(deep_root, deep_root, out, 0, budget);
    EXPECT_EQ(names(out), (std::vector<std::string>{"ok"}));
    EXPECT_TRUE(log.contains("Max scan depth (20) reached, skipping: " + (deep / "d").string()));
}

// Looks at the compiled-in list alone, without the disk copy that replaces its entry in the merge
// test.
TEST(BuiltinSkillList, HoldsTheSkillCreator) {
    const auto& list = builtin_skill_list();
    // ASSERT, because the lines below index the first entry.
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].name, "skill-creator");
    EXPECT_EQ(list[0].description,
              "MANDATORY tool for creating SKILLs - MUST be invoked IMMEDIATELY when user wants to create/add any skill");
    EXPECT_TRUE(list[0].is_builtin);
    EXPECT_EQ(list[0].scope, SkillScope::Builtin);
    EXPECT_TRUE(list[0].detail.starts_with("# Skill Creator"));
}

}  // namespace
}  // namespace corvo::skill
