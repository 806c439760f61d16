// The agent's file snapshots through `corvo-host chat` on a real folder: the session's git store
// under the data folder, its versions and tags, and what it leaves alone.
#include "snapshot_cli_fixture.hpp"

#include <algorithm>
#include <sstream>
#include <thread>

namespace corvo::e2e {
namespace {

namespace fs = std::filesystem;

std::uintmax_t folder_bytes(const fs::path& folder) {
    std::uintmax_t total = 0;
    for (const auto& e : fs::recursive_directory_iterator(folder))
        if (e.is_regular_file()) total += e.file_size();
    return total;
}

// The log's lines that hold `part`.
std::string lines_with(const std::string& log, const std::string& part) {
    std::string out;
    for (const auto& line : SnapshotCli::lines_of(log))
        if (line.find(part) != std::string::npos) out += line + "\n";
    return out;
}

bool has(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

// One turn edits a.txt, creates b.txt and deletes c.txt: the session's store gets the version at
// the turn's start (with the refresh commit), one per tool call, and the tag at its end; the
// workspace has the edits.
TEST_F(SnapshotCli, ATurnsEditsBecomeVersionsOfTheSessionsChain) {
    std::ofstream(workspace() / "a.txt") << "alpha\n";
    std::ofstream(workspace() / "c.txt") << "gamma\n";
    const std::string r = root();
    endpoint.script({
        completion("Editing.", json::array{call("call_edit_0001", "update_file",
                                                 {{"file_path", r + "/a.txt"}, {"old_str", "alpha"}, {"new_str", "ALPHA"}})}),
        completion("", json::array{call("call_write_0002", "write_to_file",
                                        {{"file_path", r + "/b.txt"}, {"rewrite", false}, {"content", "beta\n"}})}),
        completion("", json::array{call("call_delete_0003", "delete_file", {{"file_paths", json::array{json::value(r + "/c.txt")}}})}),
        finish("call_finish_0004"),
        completion("Done.", json::array{}),
    });
    auto run = chat("edit, create and delete", {"y", "y", "y"}, true);
    const auto log = read_text(data() / "chat.log");
    ASSERT_EQ(run.status, 0) << run.err << "\n" << run.out << "\n" << log.substr(log.size() > 30000 ? log.size() - 30000 : 0);
    EXPECT_EQ(read_text(workspace() / "a.txt"), "ALPHA\n");
    EXPECT_EQ(read_text(workspace() / "b.txt"), "beta\n");
    EXPECT_FALSE(fs::exists(workspace() / "c.txt"));

    const std::string s = session(), m = user_message();
    ASSERT_TRUE(fs::is_directory(repo())) << log.substr(0, 20000);
    const auto t = tags();
    EXPECT_TRUE(has(t, "chain-start-" + s)) << git_out(repo(), "tag -l");
    EXPECT_TRUE(has(t, "before-chat-turn-" + m)) << git_out(repo(), "tag -l");
    EXPECT_TRUE(has(t, "before-chat-turn-" + m + "-refresh")) << git_out(repo(), "tag -l");
    // One version per tool call that changed files, named by the call's id.
    const auto calls = lines_of(git_out(repo(), "tag -l 'toolcall-" + m + "-*' --sort=creatordate"));
    EXPECT_EQ(calls.size(), 3u) << git_out(repo(), "tag -l") << lines_with(log, "napshot");
    EXPECT_TRUE(has(t, "after-chat-turn-" + m)) << git_out(repo(), "tag -l") << log.substr(0, 20000);
    ASSERT_EQ(calls.size(), 3u);
    // The turn's end tag comes after every tool call's version, and its tree holds a.txt and b.txt
    // as the turn left them.
    for (const auto& tag : calls) git_out(repo(), "merge-base --is-ancestor " + tag + " after-chat-turn-" + m);
    const std::string files = git_out(repo(), "ls-tree -r --name-only after-chat-turn-" + m);
    for (const auto* file : {"disk/content/a.txt", "disk/content/b.txt", "base/content/a.txt", "base/without/b.txt"})
        EXPECT_NE(files.find(file), std::string::npos) << file << "\n" << files;
    EXPECT_EQ(git_out(repo(), "cat-file -p after-chat-turn-" + m + ":base/content/a.txt"), "alpha\n");
    // The delete's version holds c.txt as it was before the turn, and no longer on disk.
    std::size_t deletes = 0;
    for (const auto& tag : calls) {
        const std::string listed = git_out(repo(), "ls-tree -r --name-only " + tag);
        if (listed.find("base/content/c.txt") != std::string::npos &&
            listed.find("disk/content/c.txt") == std::string::npos)
            ++deletes;
    }
    EXPECT_EQ(deletes, 1u);
    EXPECT_NE(log.find("[snapshot_v2]"), std::string::npos);
    EXPECT_EQ(log.find("] create_new_version_v2 failed"), std::string::npos);
}

// `corvo-host revert` to the turn's message puts the files back as they were before it, and the
// store tags the state it left, so the revert can be undone.
TEST_F(SnapshotCli, RevertToAMessageRestoresTheFilesAndKeepsTheLeftStateTagged) {
    auto run = edit_create_delete_turn();
    ASSERT_EQ(run.status, 0) << run.err << "\n" << run.out;
    const std::string r = root();
    const std::string s = session(), m = user_message();
    const std::string head = git_out(repo(), "rev-parse after-chat-turn-" + m + "^{commit}");

    auto reverted = revert(s, m);
    const auto log = read_text(data() / "chat.log");
    ASSERT_EQ(reverted.status, 0) << reverted.err << "\n" << reverted.out << "\n" << log.substr(log.size() > 30000 ? log.size() - 30000 : 0);
    EXPECT_EQ(read_text(workspace() / "a.txt"), "alpha\n");
    EXPECT_FALSE(fs::exists(workspace() / "b.txt"));
    EXPECT_EQ(read_text(workspace() / "c.txt"), "gamma\n");
    EXPECT_NE(reverted.out.find("restored " + r + "/a.txt"), std::string::npos) << reverted.out;
    EXPECT_NE(reverted.out.find("removed " + r + "/b.txt"), std::string::npos) << reverted.out;
    // The state the revert left is tagged "revert-from-" + message + "-" + Unix ms.
    const auto left = lines_of(git_out(repo(), "tag -l 'revert-from-" + m + "-*'"));
    ASSERT_EQ(left.size(), 1u) << git_out(repo(), "tag -l");
    EXPECT_EQ(git_out(repo(), "rev-parse " + left[0] + "^{commit}"), head);
}

// Files the calls named relative to the workspace are in the snapshots as well: the revert puts
// them back.
TEST_F(SnapshotCli, RevertRestoresFilesTheCallsNamedRelativeToTheWorkspace) {
    auto run = edit_create_delete_turn(true, true);
    ASSERT_EQ(run.status, 0) << run.err << "\n" << run.out;
    ASSERT_EQ(read_text(workspace() / "a.txt"), "ALPHA\n");
    ASSERT_TRUE(fs::exists(workspace() / "b.txt"));
    auto reverted = revert(session(), user_message());
    ASSERT_EQ(reverted.status, 0) << reverted.err << "\n" << reverted.out;
    EXPECT_EQ(read_text(workspace() / "a.txt"), "alpha\n");
    EXPECT_FALSE(fs::exists(workspace() / "b.txt"));
    EXPECT_EQ(read_text(workspace() / "c.txt"), "gamma\n");
}

// A revert of a session the data folder does not hold says so in the revert's own lines.
TEST_F(SnapshotCli, ARevertOfAnUnknownSessionSaysSoAsTheRevert) {
    std::ofstream(workspace() / "a.txt") << "alpha\n";
    endpoint.script({completion("Nothing to do.", json::array{})});
    ASSERT_EQ(chat("hello", {}, true).status, 0);
    auto reverted = revert("no-such-session", "m-1");
    EXPECT_NE(reverted.status, 0);
    EXPECT_NE(reverted.err.find("corvo-host revert: session no-such-session: no such session"), std::string::npos)
        << reverted.err;
    EXPECT_EQ(reverted.err.find("corvo-host chat:"), std::string::npos) << reverted.err;
}

// An edit that cannot be applied changes nothing: the file is kept and no version is made for it.
TEST_F(SnapshotCli, AFailingEditLeavesTheFileAndTheChain) {
    std::ofstream(workspace() / "a.txt") << "alpha\n";
    const std::string r = root();
    endpoint.script({
        completion("", json::array{call("call_edit_0001", "update_file",
                                        {{"file_path", r + "/a.txt"}, {"old_str", "no such text"}, {"new_str", "x"}})}),
        finish("call_finish_0002"),
        completion("Done.", json::array{}),
    });
    auto run = chat("edit", {}, true);
    ASSERT_EQ(run.status, 0) << run.err << "\n" << run.out;
    EXPECT_EQ(read_text(workspace() / "a.txt"), "alpha\n");
    const std::string m = user_message();
    const auto t = tags();
    EXPECT_TRUE(has(t, "before-chat-turn-" + m));
    EXPECT_TRUE(lines_of(git_out(repo(), "tag -l 'toolcall-*'")).empty()) << git_out(repo(), "tag -l");
    EXPECT_EQ(git_out(repo(), "rev-parse after-chat-turn-" + m + "^{commit}"),
              git_out(repo(), "rev-parse before-chat-turn-" + m + "^{commit}"));
}

// A workspace that is a git repository of the user's, whose HOME converts line endings: its own
// .git stays as it was and the store keeps the file's bytes, CRLF included.
TEST_F(SnapshotCli, TheUsersGitRepositoryAndItsLineEndingsAreLeftAlone) {
    const fs::path home = dir_.path() / "home";
    fs::create_directories(home);
    std::ofstream(home / ".gitconfig") << "[core]\n\tautocrlf = true\n[user]\n\tname = u\n\temail = u@x\n";
    std::ofstream(workspace() / "a.txt", std::ios::binary) << "one\r\ntwo\r\n";
    test::ChildProcess init(test::SpawnOptions{
        .program = "/bin/sh",
        .args = {"-c", "cd \"$0\" && HOME=\"$1\" git init -q && HOME=\"$1\" git add -A && HOME=\"$1\" git commit -qm init",
                 workspace().string(), home.string()}});
    ASSERT_EQ(init.wait_exit(std::chrono::seconds(20)), 0) << init.stderr_text();
    auto snapshot_of_git = [&] {
        std::string out;
        for (const auto& e : fs::recursive_directory_iterator(workspace() / ".git"))
            if (e.is_regular_file()) out += e.path().string() + ":" + read_text(e.path()) + "\n";
        return out;
    };
    const std::string before = snapshot_of_git();
    const std::string r = root();
    endpoint.script({
        completion("", json::array{call("call_edit_0001", "update_file",
                                        {{"file_path", r + "/a.txt"}, {"old_str", "two"}, {"new_str", "TWO"}})}),
        finish("call_finish_0002"),
        completion("Done.", json::array{}),
    });
    auto run = chat("edit", {}, true, {{"HOME", home.string()}});
    ASSERT_EQ(run.status, 0) << run.err << "\n" << run.out;
    EXPECT_EQ(read_text(workspace() / "a.txt"), "one\r\nTWO\r\n");
    EXPECT_EQ(snapshot_of_git(), before);
    const std::string m = user_message();
    const auto calls = lines_of(git_out(repo(), "tag -l 'toolcall-" + m + "-*'"));
    ASSERT_EQ(calls.size(), 1u) << git_out(repo(), "tag -l");
    EXPECT_EQ(git_out(repo(), "cat-file -p " + calls[0] + ":disk/content/a.txt"), "one\r\nTWO\r\n");
}

// Fifty turns, each editing one line of a 10 KB file: the session folder stays small.
TEST_F(SnapshotCli, FiftyTurnsOnATenKilobyteFileKeepTheSessionFolderSmall) {
    std::string text;
    for (int i = 0; i < 200; ++i) text += "line " + std::to_string(i) + " of the file, written to fill it up\n";
    std::ofstream(workspace() / "big.txt") << text;
    const std::string r = root();
    extra_args = {"--continue"};
    for (int turn = 0; turn < 50; ++turn) {
        if (turn == 0) extra_args.clear();
        const std::string old_line = "line " + std::to_string(turn) + " of";
        const std::string id = std::to_string(1000 + turn);
        endpoint.script({
            completion("", json::array{call("call_edit_" + id, "update_file",
                                            {{"file_path", r + "/big.txt"}, {"old_str", old_line}, {"new_str", "LINE " + id + " of"}})}),
            finish("call_finish_" + id),
            completion("Done.", json::array{}),
        });
        auto run = chat("turn " + id, {}, true);
        ASSERT_EQ(run.status, 0) << turn << ": " << run.err << "\n" << run.out;
        extra_args = {"--continue"};
    }
    EXPECT_LT(folder_bytes(store() / session()), 2u * 1024 * 1024);
    EXPECT_EQ(lines_of(git_out(repo(), "tag -l 'before-chat-turn-*-refresh'")).size(), 50u);
}

// Quick successive turns in one session, within the same second: each turn's end tags its own message.
TEST_F(SnapshotCli, QuickTurnsEachTagTheirOwnMessage) {
    std::ofstream(workspace() / "a.txt") << "turn 0\n";
    const std::string r = root();
    constexpr int turns = 6;
    for (int turn = 0; turn < turns; ++turn) {
        const std::string id = std::to_string(2000 + turn);
        endpoint.script({
            completion("", json::array{call("call_edit_" + id, "update_file",
                                            {{"file_path", r + "/a.txt"},
                                             {"old_str", "turn " + std::to_string(turn)},
                                             {"new_str", "turn " + std::to_string(turn + 1)}})}),
            finish("call_finish_" + id),
            completion("Done.", json::array{}),
        });
        auto run = chat("turn " + id, {}, true);
        ASSERT_EQ(run.status, 0) << turn << ": " << run.err << "\n" << run.out;
        extra_args = {"--continue"};
    }
    const auto ends = lines_of(git_out(repo(), "tag -l 'after-chat-turn-*'"));
    EXPECT_EQ(ends.size(), static_cast<std::size_t>(turns)) << git_out(repo(), "tag -l");
    for (int turn = 0; turn < turns; ++turn) {
        const std::string m = user_message(turn);
        EXPECT_TRUE(has(ends, "after-chat-turn-" + m)) << turn << " " << m << "\n" << git_out(repo(), "tag -l");
    }
}

// A file over 5 MiB is left out of the version of the call that deletes it; the small one the next
// call edits is kept.
TEST_F(SnapshotCli, AFileOverFiveMebibytesIsLeftOutOfTheVersion) {
    std::ofstream(workspace() / "big.txt") << std::string(5 * 1024 * 1024 + 1, 'x');
    std::ofstream(workspace() / "small.txt") << "small\n";
    const std::string r = root();
    endpoint.script({
        completion("", json::array{call("call_delete_big", "delete_file",
                                        {{"file_paths", json::array{json::value(r + "/big.txt")}}})}),
        completion("", json::array{call("call_edit_small", "update_file",
                                        {{"file_path", r + "/small.txt"}, {"old_str", "small"}, {"new_str", "SMALL"}})}),
        finish("call_finish_big"),
        completion("Done.", json::array{}),
    });
    auto run = chat("delete the big one", {"y", "y"}, true);
    ASSERT_EQ(run.status, 0) << run.err << "\n" << run.out;
    EXPECT_FALSE(fs::exists(workspace() / "big.txt"));
    const std::string m = user_message();
    std::string trees;
    for (const auto& tag : tags())
        if (tag.find(m) != std::string::npos) trees += tag + ":\n" + git_out(repo(), "ls-tree -r --name-only " + tag);
    EXPECT_EQ(trees.find("big.txt"), std::string::npos) << trees;
    EXPECT_NE(trees.find("small.txt"), std::string::npos) << trees;
    EXPECT_LT(folder_bytes(store() / session()), 1024u * 1024) << trees;
}

// Session ids that would name a folder outside the session's own are refused before any is made (the
// turn goes on without a version, so the reply is the usual one); reads of a session that has no store
// leave it without one.
TEST(SnapshotRequests, IdsThatLeaveTheStoreAreRefusedAndReadsMakeNoStore) {
    TempDir dir;
    fs::create_directories(dir.path() / "ws");
    SnapshotRequestHost h(dir.path() / "ws", false);
    for (const std::string id : {"../x", "a/b", ".."}) {
        auto made = h.snapshot("create_new_version", {{"chat_session_id", id}, {"message_id", "m1"}});
        EXPECT_EQ(made.at("code"), 0) << id << ": " << json::serialize(made);
        // The log may lag behind the reply.
        EXPECT_TRUE(h.host().child().wait_for_stderr("create_new_version_v2 failed: [service] [switch_snapshot_chain] "
                                                     "create and switch snapshot chain failed, storage_id: " +
                                                         h.project_id + ", session_id: " + id + ":",
                                                     std::chrono::seconds(30)))
            << id << "\n" << h.host().child().stderr_text();
    }
    EXPECT_FALSE(fs::exists(h.store().parent_path() / "x"));
    EXPECT_FALSE(fs::exists(h.store() / "a"));
    EXPECT_FALSE(fs::exists(h.store() / "v2"));

    const std::string never = "never-written";
    h.snapshot("get_file_list", {{"chat_session_id", never}});
    h.snapshot("get_snapshot_id_by_message_ids", {{"chat_session_id", never}, {"message_ids", json::array{"m1"}}});
    h.snapshot("get_session_ai_touched_files", {{"session_id", never}});
    h.snapshot("get_message_ai_edit_file_diff_list", {{"session_id", never}, {"message_id", "m1"}});
    h.snapshot("revert_check", {{"chat_session_id", never}, {"target_message_id", "m1"}});
    EXPECT_FALSE(fs::exists(h.store() / never));
    EXPECT_EQ(h.host().finish(), 0);
}

// A deleted session's store goes with it when clean-up is on and stays when it is off (the default).
TEST(SnapshotRequests, ADeletedSessionsStoreGoesOnlyWithCleanUpOn) {
    for (const bool clean_up : {true, false}) {
        TempDir dir;
        fs::create_directories(dir.path() / "ws");
        SnapshotRequestHost h(dir.path() / "ws", clean_up);
        auto created = h.call("chat", "create_session", json::object{{"project_id", h.project_id}});
        ASSERT_EQ(created.at("code"), 0) << json::serialize(created);
        const std::string session(created.at("data").at("session").at("session_id").as_string());
        auto made = h.snapshot("create_new_version", {{"chat_session_id", session}, {"message_id", "m1"}});
        ASSERT_EQ(made.at("code"), 0) << json::serialize(made);
        ASSERT_TRUE(fs::is_directory(h.store() / session / "v2")) << clean_up;

        auto deleted = h.call("chat", "delete_session", json::object{{"session_id", session}, {"project_id", h.project_id}});
        EXPECT_EQ(deleted.at("code"), 0) << json::serialize(deleted);
        if (clean_up) {
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (fs::exists(h.store() / session) && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            EXPECT_FALSE(fs::exists(h.store() / session)) << h.host().child().stderr_text();
        }
        EXPECT_EQ(h.host().finish(), 0);
        EXPECT_EQ(fs::exists(h.store() / session / "v2"), !clean_up) << clean_up;
    }
}

}  // namespace
}  // namespace corvo::e2e
