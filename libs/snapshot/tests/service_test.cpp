// The service's chains, versions, reverts and diffs over a store in a temporary folder.
#include "corvo/snapshot/v2/service.hpp"
#include "snapshot_test_support.hpp"

#include <gtest/gtest.h>

namespace corvo::snapshot::v2 {
namespace {

using test::patch;
using test::run;

// Each test gets its own fixture and so its own temporary store, with chain "s1" of storage "p1"
// already started but without versions.
struct Service : ::testing::Test {
    test::Store s;
    // The reference is bound to a member of s, so s has to stay declared before it.
    SnapshotServiceImpl& service = s.service;
    void SetUp() override { s.start("s1"); }

    // The map makes lookups independent of the order in which the service returns diffs. The key
    // is copied before the diff is moved into the value, and a second diff with the same path
    // would be dropped, so tests that count entries count distinct paths.
    std::map<std::string, FileDiff> by_path(std::vector<FileDiff> diffs) {
        std::map<std::string, FileDiff> out;
        for (auto& d : diffs) out.emplace(d.relative_path, std::move(d));
        return out;
    }
};

TEST_F(Service, ChainsAreEmptyUntilTheirFirstVersion) {
    // A chain that was never started and one that was started without a version both count as
    // empty; only check_chain_exist tells them apart.
    EXPECT_TRUE(run(service.check_chain_empty("p1", "never")).value());
    EXPECT_TRUE(run(service.check_chain_exist("p1", "s1")).value());
    EXPECT_TRUE(run(service.check_chain_empty("p1", "s1")).value());
    s.version("s1", version::BeforeChatTurn{"m1"}, {});
    EXPECT_FALSE(run(service.check_chain_empty("p1", "s1")).value());
}

TEST_F(Service, VersionKinds) {
    const auto start = s.head("s1");
    // A version before a chat turn is two commits with a tag each. The refresh commit follows the
    // old head, and the main one follows the refresh commit.
    s.version("s1", version::BeforeChatTurn{"m1"}, {});
    const auto main = s.tag("s1", "before-chat-turn-m1");
    const auto refresh = s.tag("s1", "before-chat-turn-m1-refresh");
    ASSERT_TRUE(main && refresh);
    EXPECT_NE(*main, *refresh);
    // The parent of the refresh commit is the head from before the call, so nothing slips in
    // between the chain's start and the turn.
    EXPECT_EQ(run(s.repository->resolve_tag_parent("p1", "s1", "before-chat-turn-m1-refresh")).value(), start);
    EXPECT_TRUE(run(service.check_version_in_chain("p1", "s1", version::BeforeChatTurn{"m1"})).value());

    // A user operation moves the head but leaves nothing to find it by, so check_version_exists
    // stays false for it even right after it was made.
    s.version("s1", version::UserOperation{}, {patch("u.txt", test::without(), test::write("u"))});
    EXPECT_NE(s.head("s1"), *main);
    EXPECT_FALSE(run(service.check_version_exists("p1", "s1", version::UserOperation{})).value());
    s.version("s1", version::ToolCall{"m1", "t1"}, {});
    EXPECT_TRUE(run(service.check_version_exists("p1", "s1", version::ToolCall{"m1", "t1"})).value());
    // Existing and being in the chain are different questions: the tool call has its tag, yet only
    // the version before the chat turn counts as in the chain.
    EXPECT_FALSE(run(service.check_version_in_chain("p1", "s1", version::ToolCall{"m1", "t1"})).value());

    const auto head = s.head("s1");
    // The wrong kind of clear_before must be refused before anything is written, so both the head
    // and the tag of the new tool call are checked afterwards.
    auto refused = run(service.create_version("p1", "s1", version::ToolCall{"m1", "t2"}, {}, version::AfterChatTurn{"m1"}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "clear_before must be VersionId::BeforeChatTurn");
    EXPECT_EQ(s.head("s1"), head);
    EXPECT_EQ(s.tag("s1", "toolcall-m1-t2"), std::nullopt);
}

TEST_F(Service, ARevertTagsTheHeadItLeavesSoItCanBeUndone) {
    s.version("s1", version::BeforeChatTurn{"m1"}, {});
    s.version("s1", version::ToolCall{"m1", "t1"}, {patch("a.txt", test::without(), test::write("a"))});
    s.version("s1", version::BeforeChatTurn{"m2"}, {});
    s.version("s1", version::ToolCall{"m2", "t1"}, {patch("a.txt", test::write_if_absent(""), test::write("b"))});
    const auto left = s.head("s1");
    // The time is taken before the revert, so the time in the revert's tag cannot be earlier than
    // the first name tried below.
    const auto before = std::chrono::system_clock::now();
    // The parent of the version before turn m2 is its refresh commit, so the head stops there and
    // not at the last tool call of m1.
    ASSERT_TRUE(run(service.revert_to_version_parent("p1", "s1", version::BeforeChatTurn{"m2"})));
    EXPECT_EQ(s.head("s1"), s.tag("s1", "before-chat-turn-m2-refresh"));
    // The head left behind carries the revert's tag.
    auto repo = run(s.repository->get_git_repo("p1", "s1")).value();
    std::optional<std::string> undo;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(before.time_since_epoch()).count();
    // The tag's name ends in the millisecond of the revert, which the test cannot know, so it
    // tries 5000 names in turn. If the revert ran 3 ms after the time taken, the fourth name
    // matches. A name without a tag resolves to nothing and never equals the head that was left.
    for (long long t = ms; t < ms + 5000 && !undo; ++t) {
        const std::string name = "revert-from-m2-" + std::to_string(t);
        if (run(repo->resolve_tag(name)).value() == left) undo = name;
    }
    ASSERT_TRUE(undo);
    // Resetting to that tag brings back the abandoned head, which is what makes the revert
    // undoable.
    ASSERT_TRUE(run(s.repository->reset_snapshot_version("p1", "s1", *undo)));
    EXPECT_EQ(s.head("s1"), left);

    // A turn without a tag gives an error and leaves the head where it was.
    auto missing = run(service.revert_to_version_parent("p1", "s1", version::BeforeChatTurn{"nope"}));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(),
              "[service] [revert_to_version_parent] resolve_tag_parent get tag parent before-chat-turn-nope not exists");
    EXPECT_EQ(s.head("s1"), left);
    // Without "parent" the head lands on the version's own commit and not on the refresh commit
    // before it.
    ASSERT_TRUE(run(service.revert_to_version("p1", "s1", version::BeforeChatTurn{"m1"})));
    EXPECT_EQ(s.head("s1"), s.tag("s1", "before-chat-turn-m1"));
}

TEST_F(Service, StageDiffsCompareTheBaseWithTheDisk) {
    // Five patches give four diffs, because same.txt has equal contents on both sides. The last
    // patch carries a real path, and its diff is listed under "LOW.txt" instead of "low.txt".
    s.version("s1", version::BeforeChatTurn{"m1"},
              {patch("added.txt", test::without(), test::write("n")), patch("gone.txt", test::write("g"), test::removed()),
               patch("Mod.txt", test::write("a\r\n"), test::write("b\r\n")),
               patch("same.txt", test::write("s"), test::write("s")),
               patch("low.txt", test::write("x"), test::write("y"), "LOW.txt")});
    auto list = run(service.list_stage_diffs("p1", "s1", std::nullopt));
    ASSERT_TRUE(list) << list.error().text();
    auto diffs = by_path(list->diffs);
    ASSERT_EQ(diffs.size(), 4u);
    EXPECT_EQ(diffs.at("added.txt").kind, FileDiffKind::Added);
    // A missing side is nullopt and not an empty string, so an added file can be told from one
    // that was empty before.
    EXPECT_EQ(diffs.at("added.txt").before_content, std::nullopt);
    EXPECT_EQ(diffs.at("gone.txt").kind, FileDiffKind::Deleted);
    EXPECT_EQ(diffs.at("gone.txt").after_content, std::nullopt);
    EXPECT_EQ(diffs.at("Mod.txt").kind, FileDiffKind::Modified);
    EXPECT_EQ(diffs.at("Mod.txt").before_content, "a\r\n");
    EXPECT_EQ(diffs.at("LOW.txt").after_content, "y");
    EXPECT_GT(list->commit_time.time_since_epoch().count(), 0);
    // A file with equal sides and a file the store has never seen both give no diff, and neither
    // is an error.
    EXPECT_EQ(run(service.get_stage_diff("p1", "s1", "same.txt")).value(), std::nullopt);
    EXPECT_EQ(run(service.get_stage_diff("p1", "s1", "untouched.txt")).value(), std::nullopt);
    EXPECT_EQ(run(service.get_stage_diff("p1", "s1", "gone.txt")).value()->kind, FileDiffKind::Deleted);
    // An unknown starting version is an error here and does not fall back to the whole chain.
    EXPECT_FALSE(run(service.list_stage_diffs("p1", "s1", version::BeforeChatTurn{"nope"})));
}

TEST_F(Service, ToolCallAndChatTurnDiffs) {
    // Equal base and disk record "a0" as the starting point without a change, so the first tool
    // call has something to compare with.
    s.version("s1", version::BeforeChatTurn{"m1"}, {patch("a.txt", test::write("a0"), test::write("a0"))});
    s.version("s1", version::ToolCall{"m1", "t1"}, {patch("a.txt", test::write_if_absent("a0"), test::write("a1")),
                                                    patch("n.txt", test::without(), test::write("n1"))});
    // The base "a1" offered here is not taken, since a.txt already has the base "a0". The "a1"
    // expected for this call below therefore comes from the previous disk state.
    s.version("s1", version::ToolCall{"m1", "t2"}, {patch("a.txt", test::write_if_absent("a1"), test::write("a2"))});
    s.version("s1", version::UserOperation{}, {patch("u.txt", test::write("u0"), test::write("u1"))});

    auto t1 = by_path(run(service.list_toolcall_diffs("p1", "s1", "m1", "t1")).value());
    // Only the files this call touched are listed; n.txt still exists but belongs to the first
    // call.
    ASSERT_EQ(t1.size(), 2u);
    EXPECT_EQ(t1.at("a.txt").before_content, "a0");
    EXPECT_EQ(t1.at("a.txt").after_content, "a1");
    EXPECT_EQ(t1.at("n.txt").kind, FileDiffKind::Added);
    auto t2 = by_path(run(service.list_toolcall_diffs("p1", "s1", "m1", "t2")).value());
    ASSERT_EQ(t2.size(), 1u);
    EXPECT_EQ(t2.at("a.txt").before_content, "a1");  // the disk before this call, not the base
    EXPECT_EQ(t2.at("a.txt").after_content, "a2");

    // While the turn runs, only what its tool calls changed.
    auto calls = run(service.list_chat_turn_diffs("p1", "s1", "m1", true));
    ASSERT_TRUE(calls) << calls.error().text();
    auto by_call = by_path(*calls);
    EXPECT_EQ(by_call.size(), 2u);
    EXPECT_EQ(by_call.at("a.txt").after_content, "a2");
    EXPECT_FALSE(by_call.contains("u.txt"));

    s.version("s1", version::AfterChatTurn{"m1"}, {});
    auto all = run(service.list_chat_turn_diffs("p1", "s1", "m1", false));
    ASSERT_TRUE(all) << all.error().text();
    auto by_turn = by_path(*all);
    // With the flag off the diff spans the whole turn: a.txt went from "a0" over "a1" to "a2" and
    // shows only the two ends, and the user's change to u.txt is included.
    EXPECT_EQ(by_turn.at("a.txt").before_content, "a0");
    EXPECT_EQ(by_turn.at("a.txt").after_content, "a2");
    EXPECT_EQ(by_turn.at("u.txt").after_content, "u1");

    auto origins = run(service.list_version_origin_files("p1", "s1", version::BeforeChatTurn{"m1"}));
    ASSERT_TRUE(origins) << origins.error().text();
    std::map<std::string, std::optional<Bytes>> contents;
    for (auto& o : *origins) contents.emplace(o.path, o.content);
    EXPECT_EQ(contents.at("a.txt"), "a0");
    // A path without content tells that the file did not exist at that version, so n.txt is listed
    // and not left out.
    EXPECT_EQ(contents.at("n.txt"), std::nullopt);
    // Unlike list_stage_diffs, this call answers for an unknown version with a list that is not
    // empty.
    auto fallback = run(service.list_version_origin_files("p1", "s1", version::BeforeChatTurn{"nope"}));
    ASSERT_TRUE(fallback) << fallback.error().text();
    EXPECT_FALSE(fallback->empty());
}

}  // namespace
}  // namespace corvo::snapshot::v2
