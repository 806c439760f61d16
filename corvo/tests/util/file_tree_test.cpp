#include "infrastructure/util/file_tree.hpp"

#include <gtest/gtest.h>

#include <string>

namespace corvo::util {
namespace {

TEST(FileTree, RootsInOrderChildrenSortedDirectoriesMarked) {
    EXPECT_EQ(build_file_tree({"a/b.txt", "a/c/", "d.txt"}),
              "├── a/\n"
              "│   ├── b.txt\n"
              "│   └── c/\n"
              "└── d.txt\n");
    EXPECT_EQ(build_file_tree({"z/y/x.txt", "b/"}),
              "├── z/\n"
              "│   └── y/\n"
              "│       └── x.txt\n"
              "└── b/\n");
    EXPECT_EQ(build_file_tree({}), "");
    EXPECT_EQ(build_file_tree({"", "/"}), "");
}

TEST(FileTree, BackslashesAndLaterDirectoryMark) {
    EXPECT_EQ(build_file_tree({"src\\lib\\a.rs"}), build_file_tree({"src/lib/a.rs"}));
    EXPECT_EQ(build_file_tree({"build", "build/"}), "└── build/\n");
}

TEST(FileTree, CutAfterTwoHundredLines) {
    std::vector<std::string> paths;
    for (int i = 0; i < 250; ++i) paths.push_back("f" + std::string(i < 10 ? "00" : i < 100 ? "0" : "") + std::to_string(i) + ".txt");
    paths.push_back("zdir/inner/deep.txt");
    paths.push_back("zlast/");
    std::string tree = build_file_tree(paths);
    // Every root still prints its own line; the directory past the limit shows "..." for its children.
    EXPECT_NE(tree.find("├── f249.txt\n"), std::string::npos);
    EXPECT_NE(tree.find("├── zdir/\n│   └── ...\n└── zlast/\n"), std::string::npos) << tree.substr(tree.size() - 120);
    EXPECT_EQ(tree.find("inner"), std::string::npos);
    // An empty directory above the deepest level gets the "..." line as well.
    EXPECT_TRUE(tree.ends_with("└── zlast/\n    └── ...\n")) << tree.substr(tree.size() - 60);
}

}  // namespace
}  // namespace corvo::util
