// Stored paths of workspace files and of multi-root roots.
#include "corvo/snapshot/v2/paths.hpp"
#include "snapshot_test_support.hpp"

#include <gtest/gtest.h>

namespace corvo::snapshot::v2 {
namespace {

namespace fs = std::filesystem;

TEST(StripPathPrefix, Cases) {
    // The flag says whether the file system tells letter case apart. If it does, the stored path
    // keeps its spelling and has no second part; if not, the first part is lowercased and the
    // second keeps the spelling given.
    struct Case {
        std::optional<std::string> prefix;
        const char* path;
        bool sensitive;
        std::optional<StoredPath> expected;
    };
    // The prefix matches by whole path parts after "." and doubled slashes are dropped, so
    // "/w//a/./b.txt" under "/w/" gives "a/b.txt". The folder itself has no stored path.
    // Lowercasing reaches beyond ASCII: the Σ that ends a word becomes ς.
    const std::vector<Case> cases = {
        {"/w", "/w/Src/X.rs", false, StoredPath{"src/x.rs", "Src/X.rs"}},
        {"/w", "/w/Src/X.rs", true, StoredPath{"Src/X.rs", std::nullopt}},
        {"/w/", "/w//a/./b.txt", true, StoredPath{"a/b.txt", std::nullopt}},
        // Letter case of the folder counts exactly when the file system tells case apart.
        {"/users/a/proj", "/Users/A/Proj/Src/X.rs", true, std::nullopt},
        {"/users/a/proj", "/Users/A/Proj/Src/X.rs", false, StoredPath{"src/x.rs", "Src/X.rs"}},
        {"/w", "/w", false, std::nullopt},
        {"/w", "/w/", true, std::nullopt},
        {"/w", "/other/a", true, std::nullopt},
        {"/w/long", "/w", true, std::nullopt},
        // Nothing outside the folder: a parent step, an empty or absent folder.
        {"/a/b", "/a/b/../c", true, std::nullopt},
        {"/a/b", "/a/b/x/../../c", false, std::nullopt},
        {"", "/a/b", true, std::nullopt},
        {std::nullopt, "/a/b", true, std::nullopt},
        {"/w", "/w/ΟΔΟΣ/Φ.txt", false, StoredPath{"οδος/φ.txt", "ΟΔΟΣ/Φ.txt"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(strip_path_prefix(c.prefix, c.path, c.sensitive), c.expected)
            << c.prefix.value_or("<none>") << " " << c.path << " " << c.sensitive;
}

TEST(MultiRoot, TheSmallestIdWinsAndWorkspaceFilesStayRelativeToTheWorkspace) {
    // All four roots contain "/a/b/c". The smallest id is 2, held by "inner" and "twin", and the
    // one listed first wins; a root without an id loses to those that have one.
    const std::vector<MultiRootPath> roots = {{"outer", "/a", 5}, {"inner", "/a/b", 2}, {"twin", "/a/b", 2},
                                              {"noid", "/a/b", std::nullopt}};
    EXPECT_EQ(find_min_id_prefix_root("/a/b/c", roots, true)->root_path_id, "inner");
    EXPECT_EQ(find_min_id_prefix_root("/a/x", roots, true)->root_path_id, "outer");
    EXPECT_EQ(find_min_id_prefix_root("/z", roots, true), std::nullopt);
    EXPECT_EQ(find_min_id_prefix_root("/a/b/c", {}, true), std::nullopt);
    // When no matching root has an id, the order of the list decides.
    const std::vector<MultiRootPath> no_ids = {{"first", "/a", std::nullopt}, {"second", "/a", std::nullopt}};
    EXPECT_EQ(find_min_id_prefix_root("/a/c", no_ids, true)->root_path_id, "first");

    const MultiRootPath w2{"abc", "/w2", 1};
    // A file of a root other than the workspace gets a prefix made from the root's id, which keeps
    // it apart from a workspace file with the same relative path.
    EXPECT_EQ(resolve_relative_path(w2, "/w2/b/c.txt", "/w1", true), (StoredPath{"root_path_prefix_abc/b/c.txt", std::nullopt}));
    // The prefix goes in front of both spellings.
    EXPECT_EQ(resolve_relative_path(w2, "/w2/B/C.txt", "/w1", false),
              (StoredPath{"root_path_prefix_abc/b/c.txt", "root_path_prefix_abc/B/C.txt"}));
    // The root is the workspace folder itself, so the path is stored without a prefix although a
    // root was matched.
    EXPECT_EQ(resolve_relative_path(MultiRootPath{"abc", "/w1", 1}, "/w1/a.txt", "/w1", true),
              (StoredPath{"a.txt", std::nullopt}));
    EXPECT_EQ(resolve_relative_path(std::nullopt, "/elsewhere/a.txt", "/w1", true), std::nullopt);
    EXPECT_EQ(resolve_relative_path(w2, "/w2/../etc/passwd", "/w1", true), std::nullopt);

    // A path relative to the workspace, as a tool may give it, is kept under the workspace.
    EXPECT_EQ(resolve_relative_path(std::nullopt, "hello.txt", "/w1", true), (StoredPath{"hello.txt", std::nullopt}));
    // The trailing slash of the workspace and the leading "./" leave no trace in the stored path.
    EXPECT_EQ(resolve_relative_path(std::nullopt, "./src/A.txt", "/w1/", false), (StoredPath{"src/a.txt", "src/A.txt"}));
    // A relative path belongs to the workspace even when a root is passed along, so there is no
    // prefix here.
    EXPECT_EQ(resolve_relative_path(w2, "b/c.txt", "/w1", true), (StoredPath{"b/c.txt", std::nullopt}));
    EXPECT_EQ(resolve_relative_path(std::nullopt, "../outside.txt", "/w1", true), std::nullopt);
    // The first ".." cancels "a" and the second leaves the workspace, so there is no stored path.
    EXPECT_EQ(resolve_relative_path(std::nullopt, "a/../../x", "/w1", true), std::nullopt);
    EXPECT_EQ(resolve_relative_path(std::nullopt, "hello.txt", std::nullopt, true), std::nullopt);
    // This has no leading slash, yet the drive letter keeps it from being taken as relative to the
    // workspace.
    EXPECT_EQ(resolve_relative_path(std::nullopt, "C:/w1/a.txt", "/w1", true), std::nullopt);
}

TEST(RealCasePath, OnlyTheLetterCaseIsCorrected) {
    test::TempDir dir;
    test::write_file(dir.path() / "Src" / "Main.rs", "x");
    // The link's name differs from its target's by more than letter case, so resolving it would
    // show up in the result.
    fs::create_symlink(dir.path() / "Src", dir.path() / "link");
    const std::string real = (dir.path() / "Src" / "Main.rs").string();
    EXPECT_EQ(real_case_path(real), real);
    const std::string missing = (dir.path() / "src" / "main.rs").string();  // case-sensitive here: not found
    EXPECT_EQ(real_case_path(missing), missing);
    // The "link" part must survive: following it to "Src" would turn the path into that of another
    // folder.
    const std::string through_link = (dir.path() / "link" / "Main.rs").string();
    EXPECT_EQ(real_case_path(through_link), through_link);
}

}  // namespace
}  // namespace corvo::snapshot::v2
