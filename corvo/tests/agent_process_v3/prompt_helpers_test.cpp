// The prompt stack's helpers: terminal lines, severity labels, the apply-patch naming switch, and
// the skill and knowledge presence checks over temporary folders.

#include "agent_v3/workflow/factory_fakes.hpp"

#include "domain/agent_process_v3/common/utils/prompt_helpers.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace corvo::agent_process_v3 {
namespace {

namespace fs = std::filesystem;
using agent_v3::test::ScopedEnv;

// The folder and shell are fixed, so expected lines differ only in id, idle state and command.
protocol::TerminalInfoItem terminal(std::int32_t id, std::string status, std::optional<std::string> command,
                                    std::optional<std::string> command_id) {
    protocol::TerminalInfoItem t;
    t.terminal_id = id;
    t.status = std::move(status);
    t.command = std::move(command);
    t.command_id = std::move(command_id);
    t.cwd = "/w";
    t.shell_type = "zsh";
    return t;
}

TEST(TerminalLines, OneLinePerTerminalWithTheRunningCommand) {
    // Terminal 3 has a command and an id, but its status is a lowercase "running". The status is
    // matched by case, so it counts as idle and both its command and id are left out. Terminal 2
    // runs without an id, and only the command_id part goes missing.
    const auto lines = format_terminal_lines({
        terminal(1, "Running", "make", "c1"),
        terminal(2, "Running", "npm test", std::nullopt),
        terminal(3, "running", "make", "c3"),
        terminal(4, "Idle", std::nullopt, std::nullopt),
    });
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "- terminal_id: 1, shell_type: zsh, idle: false, cwd: /w, command: make, command_id: c1",
                         "- terminal_id: 2, shell_type: zsh, idle: false, cwd: /w, command: npm test",
                         "- terminal_id: 3, shell_type: zsh, idle: true, cwd: /w",
                         "- terminal_id: 4, shell_type: zsh, idle: true, cwd: /w",
                     }));
}

TEST(SeverityLabel, KnownCodesAndTheRest) {
    // Codes are matched whole and not as bit flags: 3 gives Unknown rather than a mix of Hint (1)
    // and Info (2), and 16 is simply past the known codes.
    const std::pair<std::uint64_t, std::string_view> cases[] = {
        {1, "Hint"}, {2, "Info"}, {3, "Unknown"}, {4, "Warning"}, {8, "Error"}, {0, "Unknown"}, {16, "Unknown"}};
    for (auto [code, label] : cases) EXPECT_EQ(diagnostic_severity_label(code), label) << code;
}

TEST(ApplyPatchName, EnvironmentTrueExactlyOrTheModelsSwitch) {
    model::ModelExtraConfig on;
    on.v3_rename_custom_tool_apply_patch_name = true;
    struct Case {
        std::optional<std::string> env;
        const model::ModelExtraConfig* extra;
        bool renamed;
    };
    // Only the exact text "true" switches the name through the environment, so "TRUE" and "1" do
    // nothing. The last case shows that the two sources are joined by "or": "false" in the
    // environment does not overrule a model that has its own switch on.
    const Case cases[] = {{"true", nullptr, true}, {"TRUE", nullptr, false}, {"1", nullptr, false},
                          {std::nullopt, nullptr, false}, {std::nullopt, &on, true}, {"false", &on, true}};
    for (const auto& c : cases) {
        // Declared inside the loop body, so the setting of one case ends before the next case
        // starts.
        ScopedEnv env("VEMO_FORCE_V3_RENAME_CUSTOM_TOOL_APPLY_PATCH_NAME", c.env);
        EXPECT_EQ(should_rename_apply_patch_tool(c.extra), c.renamed) << c.env.value_or("unset");
    }
}

class SkillFolders : public ::testing::Test {
protected:
    // The process id and the test name keep runs side by side out of each other's folders. This
    // member must stay first: workspace and both environment settings below are built from it, and
    // members are initialised in declaration order.
    fs::path root = fs::temp_directory_path() / ("roles-skills-" + std::to_string(::getpid()) + "-" +
                                                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::path workspace = root / "ws";
    // Both variables point below the temporary root, so skills installed for the person running
    // the tests cannot turn a check true.
    ScopedEnv data{"KESTO_USER_DATA_DIR", (root / "data").string()};
    ScopedEnv home{"HOME", (root / "home").string()};

    // Only the workspace is created. The data and home folders don't exist at first, so the first
    // checks of each test also cover missing folders.
    void SetUp() override { fs::create_directories(workspace); }
    void TearDown() override { fs::remove_all(root); }
    // The parent folders come first because an ofstream does not create them. The stream is a
    // temporary, closed at the end of its statement, so the file is complete before the next
    // check.
    static void touch(const fs::path& file) {
        fs::create_directories(file.parent_path());
        std::ofstream(file) << "x";
    }
    // Gives the folder that many levels below the knowledge folder: nested(2) is d0/d1 and
    // nested(0) the knowledge folder itself. Nothing is created on disk here.
    fs::path nested(int levels) const {
        fs::path p = knowledges_dir(workspace.string());
        for (int i = 0; i < levels; ++i) p /= "d" + std::to_string(i);
        return p;
    }
};

// The files pile up, so each step adds one candidate to the earlier ones: a lowercase name at
// level 10, the right name one level too deep, then the right name at level 10, which is the first
// to count.
TEST_F(SkillFolders, KnowledgeSkillsUpToTenLevelsAndNamedExactly) {
    EXPECT_FALSE(has_knowledge_skills(workspace.string()));
    touch(nested(10) / "skill.md");
    EXPECT_FALSE(has_knowledge_skills(workspace.string()));
    touch(nested(11) / "SKILL.md");
    EXPECT_FALSE(has_knowledge_skills(workspace.string()));
    touch(nested(10) / "SKILL.md");
    EXPECT_TRUE(has_knowledge_skills(workspace.string()));
}

TEST_F(SkillFolders, SkillsFromAnyRootOrAMarkdownKnowledge) {
    EXPECT_FALSE(has_skills(workspace.string()));
    // Neither a markdown file inside a hidden folder nor a .txt file counts. The later NOTES.MD
    // does, so the extension is matched without regard to case, unlike the exact SKILL.md above.
    touch(knowledges_dir(workspace.string()) / ".hidden" / "notes.md");
    touch(knowledges_dir(workspace.string()) / "notes.txt");
    EXPECT_FALSE(has_skills(workspace.string()));
    touch(knowledges_dir(workspace.string()) / "guide" / "NOTES.MD");
    EXPECT_TRUE(has_skills(workspace.string()));
    // The knowledge file has to go, or it would keep has_skills true for all the checks on the
    // roots below.
    fs::remove_all(knowledges_dir(workspace.string()));

    // A root holds a skill when one of its direct subfolders has a SKILL.md.
    touch(workspace / ".vemo" / "skills" / "deep" / "more" / "SKILL.md");
    EXPECT_FALSE(has_skills(workspace.string()));
    // Each root is tried alone. Removing the file leaves its folder behind, so the second check
    // also shows that a subfolder without SKILL.md is no skill.
    for (const fs::path& skill : {root / "data" / "builtin_skills" / "a" / "SKILL.md",
                                  root / "data" / "skills" / "b" / "SKILL.md",
                                  root / "home" / ".agents" / "skills" / "c" / "SKILL.md",
                                  workspace / ".vemo" / "skills" / "d" / "SKILL.md",
                                  workspace / ".agents" / "skills" / "e" / "SKILL.md"}) {
        touch(skill);
        EXPECT_TRUE(has_skills(workspace.string())) << skill;
        fs::remove(skill);
        EXPECT_FALSE(has_skills(workspace.string())) << skill;
    }
}

}  // namespace
}  // namespace corvo::agent_process_v3
