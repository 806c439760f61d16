// The adapter's update: which versions a batch of file changes becomes.
#include "corvo/snapshot/v2/adapter.hpp"
#include "snapshot_test_support.hpp"

#include <gtest/gtest.h>

namespace corvo::snapshot::v2 {
namespace {

using test::run;

struct Adapter : ::testing::Test {
    test::Store s;
    const std::vector<MultiRootPath> roots{{"r1", "/roots/one", 1}};

    void SetUp() override {
        s.start("s1");
        s.version("s1", version::BeforeChatTurn{"m1"}, {});
    }
    // Commits after the turn's start.
    std::size_t commits_since_turn() {
        auto repo = run(s.repository->get_git_repo("p1", "s1")).value();
        const auto start = s.tag("s1", "before-chat-turn-m1");
        return run(repo->commit_ancestors(s.head("s1"), *start)).value().size() - 1;
    }
    void update(std::vector<UpdateFile> files, std::optional<std::string> toolcall,
                std::optional<std::vector<std::pair<std::size_t, std::size_t>>> renames = std::nullopt,
                const std::string& message = "m1", const std::string& chain = "s1") {
        SnapshotUpdate u{"p1", chain, message, std::move(files), std::move(toolcall), std::move(renames)};
        run(update_snapshot(s.service, u, std::string("/w"), roots, true));
    }
    std::optional<std::string> content(const std::string& path, bool is_disk) {
        auto e = run(s.repository->snapshot_lookup_file_entry_content("p1", "s1", std::nullopt, path, is_disk)).value();
        if (!e || !e->second) return std::nullopt;
        return e->second;
    }
};

TEST_F(Adapter, UserOperationsNeedAStartedTurn) {
    s.start("fresh");
    update({{"/w/a.txt", "a", "b", "modified"}}, std::nullopt, std::nullopt, "m1", "fresh");
    EXPECT_EQ(s.head("fresh"), s.tag("fresh", "chain-start-fresh"));
    update({{"/w/a.txt", "a", "b", "modified"}}, std::nullopt);
    EXPECT_EQ(commits_since_turn(), 1u);
    EXPECT_EQ(content("a.txt", false), "a");
    EXPECT_EQ(content("a.txt", true), "b");
}

TEST_F(Adapter, ToolCallPatchesByAction) {
    // Outside the workspace and every root: still the tool call's version, with nothing in it.
    update({{"/elsewhere/x.txt", "", "x", "added"}}, "t0");
    EXPECT_TRUE(run(s.service.check_version_exists("p1", "s1", version::ToolCall{"m1", "t0"})).value());
    EXPECT_EQ(commits_since_turn(), 1u);

    update({{"/w/same.txt", "s", "s", "modified"}, {"/roots/one/lib/r.txt", "", "r", "added"}}, "t1");
    EXPECT_EQ(content("same.txt", false), "s");
    EXPECT_EQ(content("same.txt", true), "s");
    EXPECT_EQ(content("root_path_prefix_r1/lib/r.txt", true), "r");
    EXPECT_EQ(commits_since_turn(), 2u);

    // A deletion is the tool call's version and a next one that forgets the file.
    update({{"/w/same.txt", "s", "", "deleted"}}, "t2");
    EXPECT_EQ(commits_since_turn(), 4u);
    EXPECT_EQ(run(s.repository->snapshot_lookup_file_entry("p1", "s1", std::nullopt, "same.txt", false)).value(),
              std::nullopt);
    EXPECT_EQ(content("same.txt", false), std::nullopt);

    // Adding a file the chain already staged: a version before that clears it.
    update({{"/w/n.txt", "", "n1", "added"}}, "t3");
    const auto before = commits_since_turn();
    update({{"/w/n.txt", "", "n2", "added"}}, "t4");
    EXPECT_EQ(commits_since_turn(), before + 2);
    EXPECT_EQ(content("n.txt", true), "n2");

    // An unchanged modification of the user's drops the file from the snapshot.
    update({{"/w/n.txt", "n2", "n2", "modified"}}, std::nullopt);
    EXPECT_EQ(run(s.repository->snapshot_lookup_file_entry("p1", "s1", std::nullopt, "n.txt", false)).value(),
              std::nullopt);
}

TEST_F(Adapter, RenamePairs) {
    update({{"/w/old.txt", "", "o", "added"}}, "t1");
    // A renamed file takes over the old one's base; the old one is forgotten.
    update({{"/w/old.txt", "o", "", "deleted"}, {"/w/new.txt", "", "o2", "added"}}, "t2",
           std::vector<std::pair<std::size_t, std::size_t>>{{0, 1}});
    EXPECT_EQ(run(s.repository->snapshot_lookup_file_entry("p1", "s1", std::nullopt, "old.txt", true)).value(),
              std::nullopt);
    auto base = run(s.repository->snapshot_lookup_file_entry("p1", "s1", std::nullopt, "new.txt", false)).value();
    ASSERT_TRUE(base);
    EXPECT_EQ(base->blob_id, std::nullopt);  // old.txt was new in this chain: so is new.txt
    EXPECT_EQ(content("new.txt", true), "o2");

    // Invalid pairs: entry 0 is no deletion, index 2 is out of range; the named entries add nothing.
    const auto head = s.head("s1");
    update({{"/w/a.txt", "a", "b", "modified"}, {"/w/b.txt", "", "b", "added"}}, std::nullopt,
           std::vector<std::pair<std::size_t, std::size_t>>{{0, 1}, {1, 2}});
    EXPECT_EQ(run(s.repository->snapshot_lookup_file_entry("p1", "s1", std::nullopt, "a.txt", true)).value(),
              std::nullopt);
    EXPECT_EQ(s.head("s1"), head);  // a user operation without patches commits nothing
}

}  // namespace
}  // namespace corvo::snapshot::v2

namespace corvo::snapshot::v2 {
namespace {

TEST(OversizedEntries, AreLeftOutAndTheirRenamePairsDropped) {
    const std::string limit(max_content_bytes, 'x');
    SnapshotUpdate u{"p1", "s1", "m1",
                     {{"/w/ok.txt", "", limit, "added"},                    // 0: exactly the limit: kept
                      {"/w/big.txt", limit + "y", "", "deleted"},           // 1: one byte over: left out
                      {"/w/renamed.txt", "", "r", "added"},                 // 2
                      {"/w/gone.txt", "g", "", "deleted"},                  // 3
                      {"/w/new.txt", "", "g", "added"}},                    // 4
                     std::nullopt,
                     std::vector<std::pair<std::size_t, std::size_t>>{{1, 2}, {3, 4}, {3, 9}}};
    EXPECT_EQ(leave_out_oversized(u), 1u);
    ASSERT_EQ(u.file_infos.size(), 4u);
    EXPECT_EQ(u.file_infos[1].file_path, "/w/renamed.txt");
    EXPECT_EQ(*u.rename_parts, (std::vector<std::pair<std::size_t, std::size_t>>{{2, 3}, {2, 8}}));
    for (const auto& [bytes, text] : std::vector<std::pair<std::size_t, std::string>>{
             {5767168, "5.5"}, {6291456, "6.0"}, {0, "0.0"}, {100, "9.5367431640625e-5"},
             {max_content_bytes + 1, "5.000000953674316"}})
        EXPECT_EQ(mib_text(bytes), text) << bytes;
}

}  // namespace
}  // namespace corvo::snapshot::v2
