// The git access layer on a repository of its own.
#include "corvo/snapshot/v2/git_repo.hpp"
#include "snapshot_test_support.hpp"

#include <gtest/gtest.h>

namespace corvo::snapshot::v2 {
namespace {

using test::run;
namespace fs = std::filesystem;

// Gives each test a fresh repository in its own temporary folder. The helpers check with EXPECT
// and return an empty id on failure, so a test runs on after a failed step and later failures may
// only be its consequences.
struct GitFixture : ::testing::Test {
    test::TempDir dir;
    std::shared_ptr<GitRepo> repo;

    void SetUp() override {
        auto r = run(GitRepo::init((dir.path() / "r").string()));
        // A fatal failure in SetUp keeps the test body from running, so no test dereferences a
        // null repo.
        ASSERT_TRUE(r) << r.error().text();
        repo = *r;
    }
    // The base is a commit id, or nullopt to start from nothing. An edit with content writes the
    // file, an edit with nullopt removes it.
    std::string tree(std::optional<std::string> base, std::vector<GitAddParam> edits) {
        auto t = run(repo->add_and_create_tree(std::move(base), std::move(edits)));
        EXPECT_TRUE(t) << (t ? "" : t.error().text());
        return t.value_or("");
    }
    // The parent has to be the branch's current tip, and nullopt works only for a branch that does
    // not exist yet. Tests that need a second root commit therefore name another branch.
    std::string commit(const std::string& tree_id, std::optional<std::string> parent, const std::string& branch = "b") {
        auto c = run(repo->commit(tree_id, std::move(parent), branch, "m", agent_identity));
        EXPECT_TRUE(c) << (c ? "" : c.error().text());
        return c.value_or("");
    }
    // Folders get a trailing slash, so one list of strings shows both the order of the listing and
    // the kind of each entry.
    std::vector<std::string> paths(const std::string& commit_id) {
        auto listed = run(repo->list_tree(commit_id));
        EXPECT_TRUE(listed);
        std::vector<std::string> out;
        for (const auto& e : *listed) out.push_back(e.path + (e.is_file ? "" : "/"));
        return out;
    }
};

TEST_F(GitFixture, MissingNamesAnswerAbsentAndResetOfAMissingBranchFails) {
    EXPECT_EQ(run(repo->resolve_branch("nope")).value(), std::nullopt);
    EXPECT_EQ(run(repo->resolve_tag("nope")).value(), std::nullopt);
    // A real commit, so that the reset below can fail only because of the branch.
    const auto c = commit(tree(std::nullopt, {}), std::nullopt);
    auto reset = run(repo->reset_branch("nope", c));
    ASSERT_FALSE(reset);
    EXPECT_EQ(reset.error().message(), "[git][reset_branch] find branch ref refs/heads/nope failed");
    // A root commit's missing parent is a successful answer holding nullopt, not an error.
    EXPECT_EQ(run(repo->commit_parent(c)).value(), std::nullopt);
    EXPECT_FALSE(run(repo->check_commit_exist("")).value());
    EXPECT_FALSE(run(repo->check_commit_exist("not hex")).value());
}

TEST_F(GitFixture, TreesAreBuiltByOneUpdateOverTheBase) {
    EXPECT_EQ(tree(std::nullopt, {}), "4b825dc642cb6eb9a060e54bf8d69288fbee4904");  // git's empty tree
    // Empty content still makes a file, while removing a path the base lacks changes nothing:
    // gone.txt does not show up in the listing.
    const auto t1 = tree(std::nullopt, {{"a/b/c.txt", "x"}, {"e.txt", ""}, {"gone.txt", std::nullopt}});
    const auto c1 = commit(t1, std::nullopt);
    EXPECT_EQ(paths(c1), (std::vector<std::string>{"a/", "a/b/", "a/b/c.txt", "e.txt"}));
    // No edits over a commit give back that commit's own tree id.
    EXPECT_EQ(tree(c1, {}), t1);
    EXPECT_EQ(tree(c1, {{"missing.txt", std::nullopt}}), t1);
    // Git trees hold no empty folders, so removing the only file below a/b takes both "a/b" and
    // "a" with it.
    const auto c2 = commit(tree(c1, {{"a/b/c.txt", std::nullopt}}), c1);
    EXPECT_EQ(paths(c2), (std::vector<std::string>{"e.txt"}));
    auto empty_file = run(repo->lookup_path(c1, "e.txt")).value();
    ASSERT_TRUE(empty_file);
    EXPECT_EQ(empty_file->id, "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391");  // the empty blob
    // A path that goes on below a file is answered as absent, like a missing name.
    EXPECT_EQ(run(repo->lookup_path(c1, "a/b/c.txt/d")).value(), std::nullopt);
    EXPECT_FALSE(run(repo->lookup_path(c1, "a")).value()->is_file);
}

TEST_F(GitFixture, AnEntryWhoseNameIsNoUtf8IsLeftOutOfTheListing) {
    // The byte 0xff occurs nowhere in valid UTF-8. The tree and the commit still succeed with it;
    // only the listing drops the entry.
    const auto c = commit(tree(std::nullopt, {{"ok.txt", "1"}, {"bad\xff.txt", "2"}}), std::nullopt);
    EXPECT_EQ(paths(c), std::vector<std::string>{"ok.txt"});
}

TEST_F(GitFixture, CommitsMoveABranchOnlyFromItsTip) {
    const auto t = tree(std::nullopt, {{"f", "1"}});
    const auto c1 = commit(t, std::nullopt);
    // The branch already has c1 as its tip, so a commit without a parent is refused instead of
    // replacing the history.
    auto root_again = run(repo->commit(t, std::nullopt, "b", "m", agent_identity));
    ASSERT_FALSE(root_again);
    EXPECT_EQ(root_again.error().message(), "[git][commit] commit failed");
    const auto c2 = commit(t, c1);
    // c1 is a valid commit but no longer the tip, since c2 moved the branch. The refusal leaves
    // the branch on c2.
    auto stale = run(repo->commit(t, c1, "b", "m", agent_identity));
    ASSERT_FALSE(stale);
    EXPECT_EQ(run(repo->resolve_branch("b")).value(), c2);
    // The end commit is included, so a range from a commit to itself has one element. Without an
    // end the walk runs to the root, newest first.
    EXPECT_EQ(run(repo->commit_ancestors(c2, c2)).value(), std::vector<std::string>{c2});
    EXPECT_EQ(run(repo->commit_ancestors(c2, std::nullopt)).value(), (std::vector<std::string>{c2, c1}));
    // A root on its own branch shares no history with c2, so the walk from c2 cannot meet it and
    // must report an error rather than return the whole chain.
    const auto other = commit(tree(std::nullopt, {{"g", "2"}}), std::nullopt, "other");
    auto not_ancestor = run(repo->commit_ancestors(c2, other));
    ASSERT_FALSE(not_ancestor);
    EXPECT_EQ(not_ancestor.error().message(),
              "[git][commit_ancestors] end_commit_id " + other + " not found or not ancestor of start_commit_id");
}

TEST_F(GitFixture, TagsAndBranchesAreReplacedByName) {
    const auto t = tree(std::nullopt, {{"f", "1"}});
    const auto c1 = commit(t, std::nullopt);
    const auto c2 = commit(t, c1);
    ASSERT_TRUE(run(repo->tag("v", c1, "first", system_identity)));
    EXPECT_EQ(run(repo->resolve_tag("v")).value(), c1);
    // Reusing a tag name moves the tag to c2 instead of failing; branch does the same further
    // down.
    ASSERT_TRUE(run(repo->tag("v", c2, "second", system_identity)));
    EXPECT_EQ(run(repo->resolve_tag("v")).value(), c2);
    ASSERT_TRUE(run(repo->branch("c", c1)));
    ASSERT_TRUE(run(repo->branch("c", c2)));
    EXPECT_EQ(run(repo->resolve_branch("c")).value(), c2);
}

TEST_F(GitFixture, BlobsKeepTheirBytesWhateverTheUsersGitSettings) {
    // The user's settings ask for line-ending conversion everywhere; the store ignores them.
    const test::TempDir home;
    test::write_file(home.path() / ".gitconfig", "[core]\n\tautocrlf = true\n\teol = crlf\n");
    test::write_file(home.path() / ".config/git/attributes", "* text eol=crlf\n");
    test::write_file(dir.path() / "r" / ".gitattributes", "* text eol=crlf\n");
    const char* old_home = std::getenv("HOME");
    // The value is copied because the setenv below may invalidate the pointer getenv returned.
    const std::string saved = old_home ? old_home : "";
    ::setenv("HOME", home.path().c_str(), 1);
    // Opened only after HOME has changed, so this handle is created with the converting settings
    // in place.
    auto reopened = run(GitRepo::open((dir.path() / "r").string()));
    ASSERT_TRUE(reopened) << reopened.error().text();
    // One file for each line ending, because a conversion could go either way: CRLF to LF when
    // storing, LF to CRLF when reading.
    const auto c = commit(tree(std::nullopt, {{"crlf.txt", "a\r\nb\r\n"}, {"lf.txt", "a\nb\n"}}), std::nullopt);
    for (const auto& [path, bytes] : {std::pair{"crlf.txt", "a\r\nb\r\n"}, std::pair{"lf.txt", "a\nb\n"}}) {
        auto entry = run((*reopened)->lookup_path(c, path)).value();
        ASSERT_TRUE(entry);
        EXPECT_EQ(run((*reopened)->blob_content(entry->id)).value(), bytes) << path;
    }
    ::setenv("HOME", saved.c_str(), 1);
}

TEST_F(GitFixture, OpenDoesNotSearchParentFolders) {
    // The folder lies inside a repository, where git's usual upward search would find "r". open
    // must fail instead of handing out the enclosing repository.
    fs::create_directories(dir.path() / "r" / "inner");
    auto opened = run(GitRepo::open((dir.path() / "r" / "inner").string()));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message(), "[git][open] open git repo " + (dir.path() / "r" / "inner").string() + " failed");
}

}  // namespace
}  // namespace corvo::snapshot::v2
