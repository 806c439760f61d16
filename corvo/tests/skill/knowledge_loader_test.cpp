// The front matter readers and the knowledge loader over a workspace folder.

#include "domain/skill/knowledge_loader.hpp"

#include "skill/skill_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>

namespace corvo::skill {
namespace {

namespace fs = std::filesystem;

// The skill reader is the stricter of the two: its opening line must be exactly three dashes at
// the very start of the text.
TEST(SkillFrontmatter, ReadsNameAndDescriptionOrNamesWhatIsWrong) {
    auto ok = parse_skill_frontmatter("---\nname: Deploy\ndescription: How to deploy\n---\nbody\n");
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->name, "Deploy");
    EXPECT_EQ(ok->description, "How to deploy");
    // The body starts after the line break that follows the closing dashes. parse_frontmatter,
    // tested below, keeps that line break.
    EXPECT_EQ(frontmatter_body("---\nname: a\ndescription: b\n---\nline 1\nline 2"), "line 1\nline 2");

    struct Case {
        std::string text;
        std::string error_start;
    };
    // Going down the list, each text gets one step further: no dashes, dashes without a line
    // break, no closing line, a missing description, and last a list that is never closed, which
    // is broken YAML. The last two share a message that goes on with the parser's own words, hence
    // the comparison of beginnings only.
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

// The knowledge reader takes more than the skill reader: blank lines and indentation before the
// opening dashes, and text straight after the closing ones.
TEST(KnowledgeFrontmatter, DelimitersNameAndBody) {
    struct Case {
        const char* name;
        std::string text;
        std::string expected;  // "name|description|body", or the error
    };
    // The closing delimiter is the first three dashes of its line. In "----tail" the fourth dash
    // already belongs to the body, which becomes "-tail\nmore".
    const Case cases[] = {
        {"plain", "---\nname: Auth\ndescription: login\n---\nbody\n", "Auth|login|\nbody\n"},
        {"blank lines before the opening", "\n\n  ---\r\nname: A\ndescription: d\n---x", "A|d|x"},
        {"four dashes close it, the rest is body", "---\nname: A\ndescription: d\n----tail\nmore", "A|d|-tail\nmore"},
        {"not front matter", "# Title\n---\n", "File does not contain frontmatter"},
        {"never closed", "---\nname: A\ndescription: d\n", "Frontmatter closing delimiter not found"},
        {"a blank name", "---\nname: '   '\ndescription: d\n---\n", "Frontmatter requires non-empty 'name'"},
        {"no description", "---\nname: A\n---\n", "Failed to parse frontmatter: "},
        {"a repeated key", "---\nname: A\nname: B\ndescription: d\n---\n", "Failed to parse frontmatter: "},
    };
    for (const auto& c : cases) {
        auto parsed = parse_frontmatter(c.text);
        // Success and failure are both turned into one string, so a single table can hold either
        // outcome.
        const std::string shown = parsed ? parsed->frontmatter.name + "|" + parsed->frontmatter.description + "|" +
                                               parsed->body
                                         : parsed.error();
        EXPECT_TRUE(shown.starts_with(c.expected)) << c.name << ": " << shown;
    }
}

// Gives each test its own workspace under a random name. Files go below .vemo/knowledges, while
// the loaders are handed the root or the knowledges folder, depending on the function.
class Workspace : public ::testing::Test {
protected:
    void SetUp() override {
        root = fs::temp_directory_path() / ("knowledges-" + std::to_string(std::random_device{}()));
        fs::create_directories(root);
    }
    void TearDown() override { fs::remove_all(root); }
    fs::path knowledges() const { return root / ".vemo" / "knowledges"; }
    void write(const fs::path& relative, const std::string& text) {
        fs::create_directories((knowledges() / relative).parent_path());
        // The unnamed stream closes at the end of the statement, so the text is on disk before a
        // loader looks for it.
        std::ofstream(knowledges() / relative) << text;
    }
    // The blank line and the indentation before the body are there for the loader to trim.
    static std::string knowledge(const std::string& name) {
        return "---\nname: " + name + "\ndescription: about " + name + "\n---\n\n  Body of " + name + "\n";
    }
    fs::path root;
};

TEST_F(Workspace, SkillFilesTenLevelsDownLoadWithTheirFolderAsPath) {
    // The title is trimmed and the description is not, which the two checks on the first entry
    // tell apart.
    write("SKILL.md", "---\nname: \" Top \"\ndescription: \" kept as given \"\n---\n\n  Body of Top\n");
    write("api/auth/SKILL.md", knowledge("Auth"));
    // The file name is matched with its case, so neither this file nor the README becomes an
    // entry.
    write("api/skill.md", knowledge("Lower case"));
    write("api/README.md", knowledge("Readme"));
    write("broken/SKILL.md", "no front matter");
    // Builds "l1/l2/.../l10", ten folders below the knowledges folder. A SKILL.md there still
    // loads; the one in l11 is a level too deep.
    std::string deep = "l1";
    for (int i = 2; i <= 10; ++i) deep += "/l" + std::to_string(i);
    write(deep + "/SKILL.md", knowledge("Ten"));
    write(deep + "/l11/SKILL.md", knowledge("Eleven"));
    // The second folder does not exist, and that adds nothing instead of failing the whole load.
    // The file without front matter is likewise left out.
    auto loaded = load_knowledges_in({root.string(), (root / "none").string()});
    ASSERT_TRUE(loaded) << loaded.error();
    std::vector<std::string> seen;
    for (const auto& entry : *loaded) seen.push_back(entry.title + "@" + entry.path);
    // The path is the skill's folder relative to the knowledges folder, and so is empty for a file
    // at the top.
    EXPECT_EQ(seen, (std::vector<std::string>{"Top@", "Auth@api/auth", "Ten@" + deep}));
    EXPECT_EQ(loaded->front().detail, "Body of Top");
    EXPECT_EQ(loaded->front().description, " kept as given ");
    EXPECT_EQ(loaded->front().file_path, (knowledges() / "SKILL.md").string());

    // The skills' walk takes every visible Markdown file.
    write(".hidden/notes.md", knowledge("Hidden"));
    std::vector<fs::path> markdown;
    // This walk looks at the extension and not at the front matter or the file's name, so the
    // README counts here. The 0 is the depth the walk starts from.
    ASSERT_TRUE(read_knowledge_dir(knowledges(), 0, markdown));
    std::vector<std::string> names;
    for (const auto& p : markdown) names.push_back(fs::relative(p, knowledges()).generic_string());
    EXPECT_NE(std::find(names.begin(), names.end(), "api/README.md"), names.end());
    EXPECT_EQ(std::find(names.begin(), names.end(), ".hidden/notes.md"), names.end());
}

// Links to a folder itself and to the one above, eight of each: followed, a walk ten levels deep
// would enter 16^10 folders; each is entered once.
TEST_F(Workspace, FolderLinksThatLoopAreWalkedOnce) {
    write("SKILL.md", knowledge("Top"));
    // Creates the folder the links go into. Their targets are relative to it: "." is the folder
    // itself and ".." the knowledges folder.
    write("loop/notes.txt", "no skill here");
    for (int i = 0; i < 8; ++i) {
        fs::create_directory_symlink(".", knowledges() / "loop" / ("self" + std::to_string(i)));
        fs::create_directory_symlink("..", knowledges() / "loop" / ("up" + std::to_string(i)));
    }
    auto loaded = load_knowledges_in({root.string()});
    ASSERT_TRUE(loaded) << loaded.error();
    ASSERT_EQ(loaded->size(), 1u);
    EXPECT_EQ(loaded->front().title, "Top");
    std::vector<fs::path> markdown;
    ASSERT_TRUE(read_knowledge_dir(knowledges(), 0, markdown));
    // The upward links offer the same SKILL.md again under paths such as "loop/up0/SKILL.md"; one
    // path in the result shows that it was not collected twice.
    EXPECT_EQ(markdown, std::vector<fs::path>{knowledges() / "SKILL.md"});
}

TEST_F(Workspace, OneFolderCollectsFiveHundredFilesAtMost) {
    // Adding 1000 keeps the folder names at four digits, k1000 to k1599. Each holds one valid
    // skill file, so the limit is what ends the list, and reaching it is not an error.
    for (int i = 0; i < 600; ++i) write("k" + std::to_string(1000 + i) + "/SKILL.md", knowledge("K" + std::to_string(i)));
    auto loaded = load_knowledges_in({root.string()});
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->size(), max_knowledge_files);
}

// The request's loader reads its workspace folders on the blocking pool and fails without any.
TEST_F(Workspace, TheRequestsLoaderReadsEveryWorkspaceFolder) {
    write("SKILL.md", knowledge("First"));
    chat::AgentContext by_list;
    // The same folder given twice yields its skill twice: entries are joined per folder and not
    // merged by title.
    by_list.workspace_folders = std::vector<std::string>{root.string(), root.string()};
    // Several rounds give a result that depends on timing more than one chance to show.
    for (int round = 0; round < 5; ++round) {
        auto loaded = testing::run(load_knowledges(by_list));
        ASSERT_TRUE(loaded) << loaded.error();
        EXPECT_EQ(loaded->size(), 2u);
    }
    // A list that is present but empty succeeds with no entries; a context without a list, as
    // below, is an error.
    by_list.workspace_folders = std::vector<std::string>{};
    auto empty = testing::run(load_knowledges(by_list));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    auto none = testing::run(load_knowledges(chat::AgentContext{}));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "No workspace folder available");
}

}  // namespace
}  // namespace corvo::skill
