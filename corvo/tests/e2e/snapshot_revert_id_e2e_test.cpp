// `corvo-host revert` to an id that names no version of the session: the assistant's response id
// or an id nobody made. The check answers "snapshot not found", the host stops before touching a
// file, the store keeps its head and makes no tag, and a revert to the user message then works.
#include "snapshot_cli_fixture.hpp"

namespace corvo::e2e {
namespace {

namespace fs = std::filesystem;

TEST_F(SnapshotCli, ARevertToAnIdWithoutAVersionFailsAndLeavesTheChainForTheRealOne) {
    auto run = edit_create_delete_turn(false);
    ASSERT_EQ(run.status, 0) << run.err << "\n" << run.out;
    const std::string s = session(), m = user_message();
    const std::string response = one("SELECT response_message_id FROM chat_turn WHERE reply_to_message_id = '" + m + "'");
    ASSERT_FALSE(response.empty() || response == "<none>");
    ASSERT_NE(response, m);
    const auto head = git_out(repo(), "rev-parse " + s);
    const auto tags_before = tags();

    for (const std::string& id : {response, std::string("no-such-message")}) {
        SCOPED_TRACE(id);
        auto refused = revert(s, id);
        EXPECT_NE(refused.status, 0) << refused.out;
        EXPECT_NE(refused.err.find("\"revert_check\": error 6000001: snapshot not found"), std::string::npos)
            << refused.err;
        EXPECT_EQ(read_text(workspace() / "a.txt"), "ALPHA\n");
        EXPECT_EQ(read_text(workspace() / "b.txt"), "beta\n");
        EXPECT_EQ(git_out(repo(), "rev-parse " + s), head);
        EXPECT_EQ(tags(), tags_before);
    }

    auto reverted = revert(s, m);
    ASSERT_EQ(reverted.status, 0) << reverted.err << "\n" << reverted.out;
    EXPECT_EQ(read_text(workspace() / "a.txt"), "alpha\n");
    EXPECT_FALSE(fs::exists(workspace() / "b.txt"));
    EXPECT_EQ(lines_of(git_out(repo(), "tag -l 'revert-from-" + m + "-*'")).size(), 1u);
}

}  // namespace
}  // namespace corvo::e2e
