// The front matter reader and the knowledge loader over a workspace folder.

#include "domain/skill/knowledge_loader.hpp"

#include "skill/skill_fixture.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <random>

namespace corvo::skill {
namespace {

namespace fs = std::filesystem;

TEST(SkillFrontmatter, ReadsNameAndDescriptionOrNamesWhatIsWrong) {
    auto ok = parse_skill_frontmatter("---\nname: Deploy\ndescription: How to deploy\n---\nbody\n");
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->name, "Deploy");
    EXPECT_EQ(ok->description, "How to deploy");
    EXPECT_EQ(frontmatter_body("---\nname: a\ndescription: b\n---\nline 1\nline 2"), "line 1\nline 2");

    struct Case {
        std::string text;
        std::string error_start;
    };
    const Case cases[] = {
        {"name: x\n", "File does not contain frontmatter"},
        {"---name: x\n---\n", "Invalid frontmatter format"},
        {"---\nname: x\ndescription: y\n", "Frontmatter closing delimiter not found"},
        {"---\nname: x\n---\n", "Failed to parse frontmatter: "},
        {"---\nname: [x\ndescription: y\n---\n", "Failed to parse frontmatter: "},
    };
    for (const auto& c : cases) {
        auto r = parse_skill_frontmatter(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_TRUE(r.error().starts_with(c.error_start)) << c.text << " -> " << r.error();
    }
}

class Workspace : public ::testing::Test {
protected:
    void SetUp() override {
        root = fs::temp_directory_path() / ("knowledges-" + std::to_string(std::random_device{}()));
        fs::create_directories(root);
    }
    void TearDown() override { fs::remove_all(root); }
    void write(const std::string& name, const std::string& text) {
        fs::create_directories(root / ".vemo" / "knowledges");
        std::ofstream(root / ".vemo" / "knowledges" / name) << text;
    }
    fs::path root;
};

TEST_F(Workspace, LoadsReadableKnowledgesInNameOrderAndSkipsTheRest) {
    EXPECT_TRUE(load_knowledges_from(root).empty());
    write("b.md", "---\nname: Second\ndescription: two\n---\nBody two");
    write("a.md", "---\nname: First\ndescription: one\n---\nBody one");
    write("c.md", "no front matter");
    write("d.md", "---\nname: \"\"\ndescription: empty name\n---\n");
    write("e.txt", "---\nname: Text\ndescription: not markdown\n---\n");
    auto entries = load_knowledges_from(root);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].title, "First");
    EXPECT_EQ(entries[0].detail, "Body one");
    EXPECT_EQ(entries[0].path, ".vemo/knowledges/a.md");
    EXPECT_EQ(entries[1].title, "Second");
}

// The request's loader reads on the blocking pool: its first workspace folder, or the first of its
// folders, and fails only without one.
TEST_F(Workspace, TheRequestsLoaderReadsItsWorkspaceFolderAndFailsWithoutOne) {
    write("a.md", "---\nname: First\ndescription: one\n---\nBody one");
    chat::AgentContext by_folder;
    by_folder.workspace_folder = root.string();
    chat::AgentContext by_list;
    by_list.workspace_folders = std::vector<std::string>{root.string(), "/elsewhere"};
    for (const auto& context : {by_folder, by_list}) {
        for (int round = 0; round < 20; ++round) {
            auto loaded = testing::run(load_knowledges(context));
            ASSERT_TRUE(loaded) << loaded.error();
            ASSERT_EQ(loaded->size(), 1u);
            EXPECT_EQ(loaded->front().title, "First");
        }
    }
    auto none = testing::run(load_knowledges(chat::AgentContext{}));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "no workspace folder available");
}

}  // namespace
}  // namespace corvo::skill
