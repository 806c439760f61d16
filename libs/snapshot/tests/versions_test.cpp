// Version creation, its metadata files, the tag check, rollback and reset.
#include "corvo/snapshot/v2/repository.hpp"
#include "snapshot_test_support.hpp"

#include <gtest/gtest.h>

namespace corvo::snapshot::v2 {
namespace {

using test::patch;
using test::run;

// These tests call the repository directly and choose their own tags, so the version kinds of the
// service play no part.
struct Versions : ::testing::Test {
    test::Store s;
    void SetUp() override { s.start("s1"); }

    // The result is handed back unchecked because some tests expect a failure. With record set,
    // the version enters the graph; the default leaves it out, as for a tool call.
    Result<void> create(VersionCommitInfo info, std::vector<FilePatch> patches,
                        std::vector<LatestChangeCollectionRequest> collections = {},
                        std::optional<std::string> clear_before = std::nullopt, bool record = false) {
        return run(s.repository->snapshot_create_version("p1", "s1", info, std::move(patches), std::move(collections),
                                                         std::move(clear_before), record));
    }
    // With always set, a commit is made even when the patches change nothing; otherwise such a
    // call only tags the current head.
    static VersionCommitInfo info(std::string tag, bool always = false) {
        return VersionCommitInfo{agent_identity, tag, nullptr, tag, always};
    }
    SnapshotVersionFileFirstGraph graph() {
        return run(s.repository->get_version_file_first_graph("p1", "s1", std::nullopt, false)).value();
    }
    // Folder entries are skipped, so the expected lists name files only.
    std::vector<std::string> tree_paths(const std::string& commit) {
        auto repo = run(s.repository->get_git_repo("p1", "s1")).value();
        std::vector<std::string> out;
        const auto listed = run(repo->list_tree(commit)).value();
        for (const auto& e : listed)
            if (e.is_file) out.push_back(e.path);
        return out;
    }
};

TEST_F(Versions, AnEmptyCallOnlyTagsTheHead) {
    const auto start = s.head("s1");
    ASSERT_TRUE(create(info("t1"), {}));
    // A patch that keeps both sides counts as no change, just like an empty list of patches.
    ASSERT_TRUE(create(info("t2"), {patch("a.txt", test::keep(), test::keep())}));
    EXPECT_EQ(s.head("s1"), start);
    EXPECT_EQ(s.tag("s1", "t1"), start);
    EXPECT_EQ(s.tag("s1", "t2"), start);
    ASSERT_TRUE(create(info("t3", true), {}));
    EXPECT_NE(s.head("s1"), start);
    // The forced commit adds no files: its tree has the same single path as the chain's start.
    EXPECT_EQ(tree_paths(s.head("s1")), std::vector<std::string>{"base/version_file_first_graph.json"});
}

TEST_F(Versions, TreeLayoutOfTheActions) {
    ASSERT_TRUE(create(info("v1"), {patch("new.txt", test::without(), test::write("n")),
                                    patch("mod.txt", test::write("old"), test::write("new"), "Mod.txt"),
                                    patch("del.txt", test::write("d"), test::removed())}));
    const auto v1 = s.head("s1");
    // The base half holds the state before the change and the disk half the state after it. The
    // new file has a marker under base/without, and the deleted file has no entry under
    // disk/content.
    EXPECT_EQ(tree_paths(v1), (std::vector<std::string>{
                                  "base/content/del.txt", "base/content/mod.txt", "base/content/new.txt",
                                  "base/version_file_extra_meta.json", "base/version_file_first_graph.json",
                                  "base/without/new.txt", "disk/content/mod.txt", "disk/content/new.txt"}));
    auto base = run(s.repository->snapshot_list_file_entries("p1", "s1", std::nullopt, false)).value();
    // new.txt has two paths in the base half but counts as one entry. Entries are sorted by path,
    // so del.txt, mod.txt and new.txt have the indexes 0, 1 and 2.
    ASSERT_EQ(base.size(), 3u);
    EXPECT_EQ(base[2].relative_path, "new.txt");
    EXPECT_EQ(base[2].blob_id, std::nullopt);  // the base records it as not existing
    EXPECT_EQ(base[1].real_relative_path, "Mod.txt");
    auto attrs = run(s.repository->get_file_extra_attr_map("p1", "s1", std::nullopt)).value();
    // Only mod.txt was given a real path, so it alone has extra attributes.
    EXPECT_EQ(attrs.size(), 1u);
    // A present base is kept; a removal drops the file from both halves and from the attributes.
    ASSERT_TRUE(create(info("v2"), {patch("mod.txt", test::write_if_absent("other"), test::write("newer")),
                                    patch("new.txt", test::removed(), test::removed())}));
    auto entry = run(s.repository->snapshot_lookup_file_entry_content("p1", "s1", std::nullopt, "mod.txt", false)).value();
    ASSERT_TRUE(entry);
    // The base "other" was not taken because mod.txt already had "old"; the base stays at the
    // first recorded content over later versions.
    EXPECT_EQ(entry->second, "old");
    EXPECT_EQ(run(s.repository->snapshot_lookup_file_entry("p1", "s1", std::nullopt, "new.txt", false)).value(),
              std::nullopt);
    // "base" is a folder in the tree, and it must not be mistaken for a file of that name.
    EXPECT_EQ(run(s.repository->snapshot_lookup_file_entry("p1", "s1", std::nullopt, "base", false)).value(), std::nullopt);
    // The older version still knows new.txt. The entry itself is present while its blob is not,
    // which means "recorded as not existing"; no entry at all, as at the head, means "not
    // recorded".
    EXPECT_EQ(run(s.repository->snapshot_lookup_file_entry("p1", "s1", v1, "new.txt", false)).value()->blob_id,
              std::nullopt);
    // Marking a file as not existing is only meant for the base side; a file gone from disk is
    // expressed as a removal.
    auto disk_without = create(info("v3"), {patch("x.txt", test::without(), test::without())});
    ASSERT_FALSE(disk_without);
    EXPECT_TRUE(disk_without.error().mentions("Disk target not support without action"));
}

TEST_F(Versions, TheGraphSendsLaterChangesToNowAndThenToTheirCommit) {
    // For each recorded version the graph tells, file by file, which version first changed it from
    // there on. A commit cannot contain its own id, so the version being written appears as "now"
    // and the next one puts the real id in its place.
    ASSERT_TRUE(create(info("r1", true), {patch("a.txt", test::write("a"), test::write("a1"))}, {}, std::nullopt, true));
    const auto r1 = s.head("s1");
    ASSERT_TRUE(create(info("r2", true), {patch("b.txt", test::without(), test::write("b"))}, {}, std::nullopt, true));
    const auto r2 = s.head("s1");
    auto g = graph();  // as written by r2: r1 is resolved, r2 still "now"
    EXPECT_EQ(g.version_id_history.back(), "now");
    // The map of r1 includes the change made by r1 itself, then b.txt, which r2 changed and which
    // is still "now" at this point.
    EXPECT_EQ(g.graph.at(r1).at("a.txt"), r1);
    EXPECT_EQ(g.graph.at(r1).at("b.txt"), "now");
    ASSERT_TRUE(create(info("t1", true), {patch("c.txt", test::without(), test::write("c"))}));
    g = graph();
    // Writing t1 turned the "now" of b.txt into r2, and "now" from here on means t1.
    EXPECT_EQ(g.graph.at(r1).at("b.txt"), r2);
    EXPECT_EQ(g.graph.at(r2).at("c.txt"), "now");
    EXPECT_FALSE(g.graph.contains("now"));  // a tool call is not recorded
    EXPECT_TRUE(run(s.repository->check_tag_in_graph("p1", "s1", "r1")).value());
    EXPECT_FALSE(run(s.repository->check_tag_in_graph("p1", "s1", "t1")).value());
    // A tag that does not exist is an error, while an existing tag outside the graph is a plain
    // false.
    auto missing = run(s.repository->check_tag_in_graph("p1", "s1", "nope"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "[repository] [check_tag_in_graph] tag commit id is none");

    // clear_before: the versions before the tag's parent leave the graph.
    ASSERT_TRUE(create(info("r3", true), {}, {}, std::nullopt, true));
    const auto r3 = s.head("s1");
    ASSERT_TRUE(create(info("r4", true), {}, {}, std::nullopt, true));
    // The parent of r3 is t1, which was not recorded, so there is no place in the history to cut
    // at and r1 stays.
    ASSERT_TRUE(create(info("keeps-all"), {}, {}, "r3", false));  // the parent of r3 is no recorded version
    EXPECT_TRUE(graph().graph.contains(r1));
    // The parent of r4 is r3, a recorded version, so the history now begins with r3, and r1 and r2
    // are gone.
    ASSERT_TRUE(create(info("clear"), {}, {}, "r4", false));
    g = run(s.repository->get_version_file_first_graph("p1", "s1", std::nullopt, true)).value();
    EXPECT_EQ(g.version_id_history.front(), r3);
    EXPECT_FALSE(g.graph.contains(r1));
    EXPECT_FALSE(g.graph.contains(r2));
}

TEST_F(Versions, ACollectionFollowsItsTagAndRestartsOnAnother) {
    // The pair names the collection and the tag it belongs to. No version with that tag is made in
    // this test, so here it only tells one turn from the next.
    const std::vector<LatestChangeCollectionRequest> turn1{{"toolcall", "before-chat-turn-m1"}};
    ASSERT_TRUE(create(info("t1", true), {patch("a.txt", test::without(), test::write("a"))}, turn1));
    const auto t1 = s.head("s1");
    ASSERT_TRUE(create(info("t2", true), {patch("b.txt", test::without(), test::write("b"))}, turn1));
    auto storage = run(s.repository->get_file_latest_change_collection_storage("p1", "s1", std::nullopt)).value();
    // Within one tag the entries add up. The a.txt of the first call was "now" until t2 was
    // written and then became t1, while b.txt is "now" because t2 is the version being written.
    EXPECT_EQ(storage.at("toolcall").map, (std::map<std::string, std::string>{{"a.txt", t1}, {"b.txt", "now"}}));
    // The same collection with another tag starts afresh, so a.txt and b.txt are dropped and only
    // c.txt remains.
    ASSERT_TRUE(create(info("t3", true), {patch("c.txt", test::without(), test::write("c"))},
                       {{"toolcall", "before-chat-turn-m2"}}));
    storage = run(s.repository->get_file_latest_change_collection_storage("p1", "s1", std::nullopt)).value();
    EXPECT_EQ(storage.at("toolcall").map, (std::map<std::string, std::string>{{"c.txt", "now"}}));
}

TEST_F(Versions, AFailedTagLeavesNoUntaggedVersion) {
    const auto start = s.head("s1");
    // Git does not allow ".." in a reference name, so this tag must fail although the patch itself
    // is fine.
    auto bad = create(info("bad..tag", true), {patch("a.txt", test::without(), test::write("a"))});
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().message().starts_with("[repository] [snapshot_create_version] tag failed, tag: bad..tag"))
        << bad.error().text();
    // A tag needs a commit to point to, so a failure at that step must not leave the head on a
    // version that nobody can name.
    EXPECT_EQ(s.head("s1"), start);
}

TEST_F(Versions, RollbackOnlyUndoesTheHeadAndResetMovesAnywhere) {
    ASSERT_TRUE(create(info("v1", true), {}));
    const auto v1 = s.head("s1");
    ASSERT_TRUE(create(info("v2", true), {}));
    const auto v2 = s.head("s1");
    // v1 is not the head, so the rollback succeeds without moving anything and the later version
    // v2 is kept.
    ASSERT_TRUE(run(s.repository->snapshot_rollback_version("p1", "s1", "v1")));
    EXPECT_EQ(s.head("s1"), v2);
    // v2 is the head, so this time the head goes back to its parent v1.
    ASSERT_TRUE(run(s.repository->snapshot_rollback_version("p1", "s1", "v2")));
    EXPECT_EQ(s.head("s1"), v1);
    // Doing the same rollback again changes nothing, since v2 is no longer the head.
    ASSERT_TRUE(run(s.repository->snapshot_rollback_version("p1", "s1", "v2")));
    EXPECT_EQ(s.head("s1"), v1);
    // The tag outlives the rollback, so a reset can also move the head forward to a version that
    // was undone.
    ASSERT_TRUE(run(s.repository->reset_snapshot_version("p1", "s1", "v2")));
    EXPECT_EQ(s.head("s1"), v2);
    auto nowhere = run(s.repository->reset_snapshot_version("p1", "s1", "nope"));
    ASSERT_FALSE(nowhere);
    EXPECT_EQ(nowhere.error().message(),
              "[repository] [reset_snapshot_version] resolve tag or commit id failed: storage_id p1, version_tag_or_id nope");
    // The outer message tells which call failed; the reason from the lookup below it is kept and
    // found with mentions.
    EXPECT_TRUE(nowhere.error().mentions("[repository] [resolve_head_or_tag_or_commit_id] resolve tag nope not found"));
    ASSERT_TRUE(run(s.repository->reset_snapshot_version("p1", "s1", "chain-start-s1")));
    // The chain's start is the head here but has no parent to go back to, so this rollback is an
    // error and not a silent success.
    auto first = run(s.repository->snapshot_rollback_version("p1", "s1", "chain-start-s1"));
    ASSERT_FALSE(first);
    EXPECT_TRUE(first.error().message().starts_with("[repository] [snapshot_rollback_version] resolve commit parent is none"));
}

}  // namespace
}  // namespace corvo::snapshot::v2
