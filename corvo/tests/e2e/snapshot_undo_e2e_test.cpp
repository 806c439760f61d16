// Undoing a revert: after `corvo-host revert`, the store is reset to the tag the revert left (as a
// test build does, through the store's own operation), and the IDE's file list through corvo-host
// hands back the turn's edits, which the IDE writes again.
#include "snapshot_cli_fixture.hpp"

#include "../support/run_coroutine.hpp"

#include "corvo/snapshot/v2/repository.hpp"

namespace corvo::e2e {
namespace {

namespace fs = std::filesystem;

// The file list of the session as corvo-host answers it: path to entry.
std::map<std::string, json::object> file_list(SnapshotRequestHost& h, const std::string& session) {
    auto listed = h.snapshot("get_file_list", {{"chat_session_id", session}});
    EXPECT_EQ(listed.at("code"), 0) << json::serialize(listed);
    std::map<std::string, json::object> out;
    if (const auto* data = listed.if_contains("data"); data && data->is_object())
        for (const auto& e : data->at("diff_file_infos").as_array())
            out.emplace(std::string(e.at("file_path").as_string()), e.as_object());
    return out;
}

TEST_F(SnapshotCli, AResetToTheRevertsTagBringsTheTurnsEditsBack) {
    auto run = edit_create_delete_turn(false);
    ASSERT_EQ(run.status, 0) << run.err << "\n" << run.out;
    const std::string r = root(), s = session(), m = user_message();

    auto reverted = revert(s, m);
    ASSERT_EQ(reverted.status, 0) << reverted.err << "\n" << reverted.out;
    EXPECT_EQ(read_text(workspace() / "a.txt"), "alpha\n");
    EXPECT_FALSE(fs::exists(workspace() / "b.txt"));
    const auto left = lines_of(git_out(repo(), "tag -l 'revert-from-" + m + "-*'"));
    ASSERT_EQ(left.size(), 1u) << git_out(repo(), "tag -l");
    {
        SnapshotRequestHost h(workspace(), false, data());
        EXPECT_TRUE(file_list(h, s).empty());
        EXPECT_EQ(h.host().finish(), 0);
    }

    snapshot::v2::SnapshotRepository store_repository(store());
    auto reset = test_support::run(store_repository.reset_snapshot_version(s, s, left[0]));
    ASSERT_TRUE(reset) << reset.error().text();
    EXPECT_EQ(git_out(repo(), "rev-parse " + s), git_out(repo(), "rev-parse " + left[0] + "^{commit}"));

    SnapshotRequestHost h(workspace(), false, data());
    const auto listed = file_list(h, s);
    EXPECT_EQ(h.host().finish(), 0);
    ASSERT_EQ(listed.size(), 2u);
    struct Expected {
        const char* file;
        const char* action;
        const char* after;
    };
    for (const auto& [file, action, after] :
         {Expected{"a.txt", "modified", "ALPHA\n"}, Expected{"b.txt", "added", "beta\n"}}) {
        auto it = listed.find(r + "/" + file);
        ASSERT_NE(it, listed.end()) << file;
        EXPECT_EQ(it->second.at("file_action"), action) << file;
        EXPECT_EQ(it->second.at("new_content"), after) << file;
    }
    // The IDE writes the listed contents: the workspace is as the turn left it.
    for (const auto& [path, e] : listed)
        std::ofstream(path, std::ios::binary) << std::string_view(e.at("new_content").as_string());
    EXPECT_EQ(read_text(workspace() / "a.txt"), "ALPHA\n");
    EXPECT_EQ(read_text(workspace() / "b.txt"), "beta\n");
}

}  // namespace
}  // namespace corvo::e2e
