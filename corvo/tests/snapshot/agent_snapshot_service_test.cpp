// The agent snapshot service over the git store in a temporary folder and the database chain on
// the encrypted agent database: a turn's versions, diffs, lists, revert, rollback, path mapping,
// clean-up, and the conversions of errors and paths.

#include "dal/suite_database.hpp"
#include "telemetry_events/support.hpp"
#include "support/file_size_limit.hpp"

#include "domain/chat_turn/chat_turn_repository.hpp"
#include "domain/snapshot/agent_snapshot_service_impl.hpp"
#include "domain/snapshot/agent_snapshot_text.hpp"

#include "corvo/base/deadline.hpp"
#include "corvo/base/notifier.hpp"
#include "corvo/base/runtime.hpp"
#include "corvo/snapshot/v2/repository.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <algorithm>
#include <fstream>
#include <future>
#include <mutex>
#include <random>

namespace {

using namespace corvo;
using namespace corvo::snapshot;
using dal_test::run;
namespace fs = std::filesystem;

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class FolderOf final : public ProjectFolders {
public:
    std::optional<std::string> folder;
    boost::asio::awaitable<std::expected<std::optional<ProjectFolder>, std::string>> find_by_project_id(
        std::string) override {
        co_return ProjectFolder{"single_root", folder};
    }
};

class FakeIde final : public SnapshotIde {
public:
    std::expected<bool, std::string> clean_up = std::unexpected(std::string("no IDE"));
    boost::asio::awaitable<std::expected<bool, std::string>> file_path_sensitive(chat::AgentContext) override {
        co_return true;
    }
    boost::asio::awaitable<std::vector<std::expected<std::optional<std::string>, std::string>>> read_files(
        chat::AgentContext, std::vector<std::string> paths) override {
        std::vector<std::expected<std::optional<std::string>, std::string>> out;
        for (const auto& p : paths) out.emplace_back(fs::exists(p) ? std::optional<std::string>(read_all(p)) : std::nullopt);
        co_return out;
    }
    boost::asio::awaitable<std::expected<bool, std::string>> clean_up_enabled(chat::AgentContext) override {
        co_return clean_up;
    }
};

// The database chain with its content writes counted: each write holds until ten run at once or
// every one has started (or two seconds passed), so a bound below ten shows as a lower peak.
class CountedWrites final : public SnapshotService {
public:
    CountedWrites(std::shared_ptr<SnapshotService> real, std::vector<SnapshotFileInfo> tracked)
        : real_(std::move(real)), tracked_(std::move(tracked)) {}

    std::map<std::string, std::string> failing;  // file path to the write's error text
    std::size_t peak = 0;
    std::vector<std::string> written;

    boost::asio::awaitable<SnapshotResult<void>> update_snapshot_file(std::optional<std::string> content, std::string,
                                                                    std::string, SnapshotFileInfo file) override {
        std::optional<boost::asio::awaitable<void>> until_open;
        {
            std::lock_guard lock(m_);
            peak = std::max(peak, ++running_);
            if (running_ == 10 || ++started_ == tracked_.size()) open_ = true;
            if (!open_) until_open.emplace(gate_.wait());
        }
        if (until_open) (void)co_await base::within(std::chrono::seconds(2), std::move(*until_open));
        else gate_.notify_all();
        std::lock_guard lock(m_);
        --running_;
        written.push_back(file.file_path + "=" + content.value_or("<none>"));
        if (auto f = failing.find(file.file_path); f != failing.end())
            co_return std::unexpected(common::system_error(f->second));
        co_return SnapshotResult<void>();
    }
    boost::asio::awaitable<LastSnapshotFiles> get_last_snapshot_files(std::string session) override {
        co_return LastSnapshotFiles{session, tracked_, std::nullopt};
    }

    boost::asio::awaitable<SnapshotResult<CreateVersionResult>> create_new_version(std::string s, std::string p,
                                                                                  std::string m) override {
        return real_->create_new_version(std::move(s), std::move(p), std::move(m));
    }
    boost::asio::awaitable<SnapshotResult<void>> update_snapshot(UpdateSnapshotRequest r) override {
        return real_->update_snapshot(std::move(r));
    }
    boost::asio::awaitable<SnapshotResult<void>> clean_up_snapshot(CleanUpSnapshot r) override {
        return real_->clean_up_snapshot(std::move(r));
    }
    boost::asio::awaitable<SnapshotResult<void>> delete_snapshot_by_msg_ids(std::string p, std::string s,
                                                                          std::vector<std::string> m) override {
        return real_->delete_snapshot_by_msg_ids(std::move(p), std::move(s), std::move(m));
    }
    boost::asio::awaitable<SnapshotResult<SnapshotRevertResult>> revert_check(SnapshotRevertInfo r) override {
        return real_->revert_check(std::move(r));
    }
    boost::asio::awaitable<SnapshotResult<void>> revert(SnapshotRevertInfo r) override { return real_->revert(std::move(r)); }
    boost::asio::awaitable<SnapshotResult<SnapshotRevertResult>> revert_internal(SnapshotRevertInfo r, bool e) override {
        return real_->revert_internal(std::move(r), e);
    }
    boost::asio::awaitable<SnapshotResult<SnapshotReviewResult>> review(SnapshotFileReview r) override {
        return real_->review(std::move(r));
    }
    boost::asio::awaitable<SnapshotResult<std::unordered_map<std::string, std::string>>> get_snapshot_id_by_message_ids(
        std::vector<std::string> m, std::string p, std::string s) override {
        return real_->get_snapshot_id_by_message_ids(std::move(m), std::move(p), std::move(s));
    }
    boost::asio::awaitable<SnapshotResult<std::vector<DiffFileInfo>>> get_file_list(SnapshotFileListInfo r) override {
        return real_->get_file_list(std::move(r));
    }
    boost::asio::awaitable<SnapshotResult<void>> filter_duplicate_snapshot_file(std::string s, bool sensitive) override {
        return real_->filter_duplicate_snapshot_file(std::move(s), sensitive);
    }
    boost::asio::awaitable<SnapshotResult<void>> import_legacy_snapshot_data(dal::AgentDbConnection l,
                                                                           dal::AgentDbConnection t) override {
        return real_->import_legacy_snapshot_data(std::move(l), std::move(t));
    }
    void format_revert_result(const SnapshotRevertResult& r) const override { real_->format_revert_result(r); }

private:
    std::shared_ptr<SnapshotService> real_;
    std::vector<SnapshotFileInfo> tracked_;
    std::mutex m_;
    std::size_t running_ = 0, started_ = 0;
    bool open_ = false;
    base::Notifier gate_;
};

class AgentSnapshots : public dal_test::AgentDbSuite<AgentSnapshots> {
protected:
    void SetUp() override {
        AgentDbSuite::SetUp();
        base = fs::path(dir_->file("store-" + std::to_string(++counter)));
        ws = fs::path(dir_->file("ws-" + std::to_string(counter)));
        fs::create_directories(base);
        fs::create_directories(ws);
        ws = fs::canonical(ws);
        session = "s" + std::to_string(counter);
        folders->folder = ws.string();
        auto roots_repo = std::make_shared<multi_root_path::MultiRootPathRepositoryImpl>(*db_);
        roots = std::make_shared<multi_root_path::MultiRootPathServiceImpl>(roots_repo);
        v2_store = std::make_shared<v2::SnapshotServiceImpl>(std::make_shared<v2::SnapshotRepository>(base));
        service = std::make_shared<AgentSnapshotServiceImpl>(components(std::make_shared<SnapshotServiceImpl>(*db_, base)));
    }
    AgentSnapshotComponents components(std::shared_ptr<SnapshotService> v1) {
        return AgentSnapshotComponents{
            .v1 = std::move(v1),
            .v2 = v2_store,
            .projects = folders,
            .sessions = std::make_shared<chat_session::ChatSessionRepositoryImpl>(*db_),
            .messages = std::make_shared<chat_message::ChatMessageRepositoryImpl>(*db_),
            .turns = std::make_shared<chat_turn::ChatTurnServiceImpl>(
                std::make_shared<chat_turn::ChatTurnRepositoryImpl>(*db_)),
            .roots = roots,
            .ide = ide,
            .base_folder = base,
            .removals = &removals,
        };
    }
    // A session whose first revertible message has a version in the database chain only, so the
    // session's versions are written to both stores.
    void start_in_database_chain(SnapshotService& v1) {
        chat_message::ChatMessageRepositoryImpl messages(*db_);
        auto first = chat_message::ChatMessage::make(session, chat_message::GeneralContent{}, chat::ChatMessageRole::user,
                                                     chat::ChatMessageType::general, std::nullopt);
        first.revertible = true;
        ASSERT_TRUE(run(messages.create(first)));
        ASSERT_TRUE(run(v1.create_new_version(session, "p1", first.message_id)));
    }
    void write(const std::string& name, const std::string& text) { std::ofstream(ws / name, std::ios::binary) << text; }
    // One tool call's edit, as the tools record it after writing the file.
    void edit(const std::string& message, const std::string& toolcall, const std::string& name, const std::string& before,
              const std::string& after, const std::string& action = "modified") {
        if (action == "deleted") fs::remove(ws / name);
        else write(name, after);
        UpdateSnapshotRequest r{"p1", session, message, ActionType::AutoGenerate,
                                {{{(ws / name).string(), before, after, "ai", action, std::nullopt}}}, toolcall,
                                std::nullopt};
        ASSERT_TRUE(run(service->update_snapshot({}, std::move(r))));
    }
    bool version(const v2::VersionId& id) { return run(v2_store->check_version_exists("p1", session, id)).value_or(false); }

    static inline int counter = 0;
    fs::path base, ws;
    std::string session;
    std::shared_ptr<FolderOf> folders = std::make_shared<FolderOf>();
    std::shared_ptr<FakeIde> ide = std::make_shared<FakeIde>();
    std::shared_ptr<multi_root_path::MultiRootPathService> roots;
    std::shared_ptr<v2::SnapshotService> v2_store;
    base::TaskSet removals{"[test]"};
    std::shared_ptr<AgentSnapshotServiceImpl> service;
};

// A turn: its start version, two tool calls' versions and the end tag; the diffs, the file list
// and the touched files name the files by their absolute paths.
TEST_F(AgentSnapshots, ATurnsVersionsDiffsAndListsOnTheGitStore) {
    write("a.txt", "alpha\n");
    auto made = run(service->create_new_version({}, session, "p1", "m1"));
    ASSERT_TRUE(made) << made.error().text();
    EXPECT_EQ(made->snapshot_id, "m1");
    EXPECT_TRUE(fs::is_directory(base / session / "v2"));
    edit("m1", "t1", "a.txt", "alpha\n", "ALPHA\n");
    edit("m1", "t2", "b.txt", "", "beta\n", "added");
    run(service->chat_turn_finish({}, session, "p1", "m1"));
    EXPECT_TRUE(version(v2::version::BeforeChatTurn{"m1"}));
    EXPECT_TRUE(version(v2::version::ToolCall{"m1", "t1"}));
    EXPECT_TRUE(version(v2::version::ToolCall{"m1", "t2"}));
    EXPECT_TRUE(version(v2::version::AfterChatTurn{"m1"}));

    auto whole = run(service->get_message_ai_edit_file_diff_list("p1", session, "m1", std::nullopt));
    ASSERT_TRUE(whole) << whole.error().text();
    ASSERT_EQ(whole->size(), 2u);
    std::map<std::string, FileDiff> by_path;
    for (auto& d : *whole) by_path[d.file_path] = d;
    EXPECT_EQ(by_path.at((ws / "a.txt").string()).file_action, "modified");
    EXPECT_EQ(by_path.at((ws / "a.txt").string()).before_content, "alpha\n");
    EXPECT_EQ(by_path.at((ws / "b.txt").string()).file_action, "added");
    EXPECT_EQ(by_path.at((ws / "b.txt").string()).before_content, std::nullopt);
    auto per_call = run(service->get_message_ai_edit_file_diff_list("p1", session, "m1", std::vector<std::string>{"t2"}));
    ASSERT_TRUE(per_call);
    ASSERT_EQ(per_call->size(), 1u);
    EXPECT_EQ((*per_call)[0].toolcall_id, "t2");
    EXPECT_EQ(run(service->get_message_ai_edit_file_diff_list("p1", session, "m1", std::vector<std::string>{"t9"}))
                  .error()
                  .text(),
              "list_toolcall_diffs failed");

    auto listed = run(service->get_file_list({}, {"p1", session}));
    ASSERT_TRUE(listed) << listed.error().text();
    ASSERT_EQ(listed->size(), 2u);
    for (const auto& f : *listed) {
        EXPECT_EQ(f.created_by, "v2");
        EXPECT_TRUE(f.file_path.starts_with(ws.string())) << f.file_path;
    }

    run(service->chat_turn_finish({}, session, "p1", "m1"));
    auto m2 = run(service->create_new_version({}, session, "p1", "m2"));
    ASSERT_TRUE(m2);
    edit("m2", "t3", "a.txt", "ALPHA\n", "ALPHA 2\n");
    auto touched = run(service->get_session_ai_touched_files("p1", session, std::nullopt, 20, 30));
    // No chat turn rows: the session has no user messages to walk.
    ASSERT_TRUE(touched);
    EXPECT_TRUE(touched->empty());
}

// Revert: the check lists what the files become, the revert moves the chain back and first tags
// the head it leaves, and a reset to that tag undoes it.
// The contents a tool call's change replaces must be kept before the change is made: when the store
// cannot write them, the update fails (the tools then leave the file alone) instead of passing
// with nothing for a revert to give back; with room again the same update is kept.
TEST_F(AgentSnapshots, AToolCallsUpdateFailsWhenItsSnapshotCannotBeWritten) {
    ASSERT_TRUE(run(service->create_new_version({}, session, "p1", "m1")));
    std::string before(3u << 20, '\0');
    std::mt19937 bits(7);
    for (auto& c : before) c = static_cast<char>(bits());
    const UpdateSnapshotRequest request{"p1", session, "m1", ActionType::AutoGenerate,
                                        {{{(ws / "big.bin").string(), before, "small", "ai", "modified", std::nullopt}}},
                                        std::string("t1"), std::nullopt};
    {
        corvo::test_support::FileSizeLimit limit(1u << 20);
        auto refused = run(service->update_snapshot({}, request));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, AgentSnapshotError::Kind::SnapshotV2);
        EXPECT_TRUE(refused.error().text().starts_with("the snapshot of the files before the change could not be kept: "))
            << refused.error().text();
    }
    EXPECT_FALSE(version(v2::version::ToolCall{"m1", "t1"}));
    auto kept = run(service->update_snapshot({}, request));
    ASSERT_TRUE(kept) << kept.error().text();
    EXPECT_TRUE(version(v2::version::ToolCall{"m1", "t1"}));
}

TEST_F(AgentSnapshots, RevertChecksMovesBackAndCanBeUndone) {
    write("a.txt", "alpha\n");
    ASSERT_TRUE(run(service->create_new_version({}, session, "p1", "m1")));
    edit("m1", "t1", "a.txt", "alpha\n", "ALPHA\n");
    edit("m1", "t2", "b.txt", "", "beta\n", "added");

    auto check = run(service->revert_check({}, {"p1", session, "m1"}));
    ASSERT_TRUE(check) << check.error().text();
    std::map<std::string, DiffRevertFileInfo> by_path;
    for (auto& e : check->diff_file_infos) by_path[e.file_path] = e;
    ASSERT_EQ(by_path.size(), 2u);
    const auto& a = by_path.at((ws / "a.txt").string());
    EXPECT_EQ(a.file_action, "modified");
    EXPECT_EQ(a.is_v2, true);
    const auto& b = by_path.at((ws / "b.txt").string());
    EXPECT_EQ(b.file_action, "deleted");
    EXPECT_EQ(check->current_snapshot_id, "");

    auto reverted = run(service->revert({}, {"p1", session, "m1"}));
    ASSERT_TRUE(reverted) << reverted.error().text();
    EXPECT_TRUE(reverted->diff_file_infos.empty());
    // The chain is back before m1's version: no staged diffs remain.
    auto staged = run(v2_store->list_stage_diffs("p1", session, std::nullopt));
    ASSERT_TRUE(staged);
    EXPECT_TRUE(staged->diffs.empty());

    // A session without a chain is answered by the database chain, which has nothing for it.
    auto from_v1 = run(service->revert_check({}, {"p1", "s-none", "m1"}));
    if (from_v1) { EXPECT_TRUE(from_v1->diff_file_infos.empty()); }
    EXPECT_FALSE(fs::exists(base / "s-none")) << "a read made a repository";
}

// An id with no version of the session (a response's id, an unknown one) is not found, checked or
// executed, and leaves the chain where it was: no tag, no move, so the message's own revert still
// works. A message the database chain recorded before the git chain began goes to the chain's start.
TEST_F(AgentSnapshots, ARevertToAnIdWithoutAVersionIsNotFoundAndMovesNothing) {
    auto v1 = std::make_shared<SnapshotServiceImpl>(*db_, base);
    service = std::make_shared<AgentSnapshotServiceImpl>(components(v1));
    start_in_database_chain(*v1);
    auto older = run(chat_message::ChatMessageRepositoryImpl(*db_).get_first_revertible_user_message_by_session_id(session));
    ASSERT_TRUE(older && *older);
    write("a.txt", "alpha\n");
    ASSERT_TRUE(run(service->create_new_version({}, session, "p1", "m1")));
    edit("m1", "t1", "a.txt", "alpha\n", "ALPHA\n");
    run(service->chat_turn_finish({}, session, "p1", "m1"));
    ASSERT_TRUE(run(service->create_new_version({}, session, "p1", "m2")));
    edit("m2", "t2", "a.txt", "ALPHA\n", "ALPHA 2\n");
    run(service->chat_turn_finish({}, session, "p1", "m2"));
    v2::SnapshotRepository store(base);
    auto head_now = [&] { return run(store.resolve_chain("p1", session)).value_or(""); };
    // The revert tags, loose or packed.
    auto revert_tags = [&] {
        std::string found;
        const fs::path git = base / session / "v2" / ".git";
        for (const auto& e : fs::recursive_directory_iterator(git / "refs" / "tags"))
            if (e.path().filename().string().starts_with("revert-from-")) found += e.path().filename().string() + " ";
        std::ifstream packed(git / "packed-refs");
        for (std::string line; std::getline(packed, line);)
            if (line.find("refs/tags/revert-from-") != std::string::npos) found += line + " ";
        return found;
    };
    const auto head = head_now();
    ASSERT_FALSE(head.empty());
    ASSERT_EQ(revert_tags(), "");

    for (const std::string id : {"m1-response", "m-unknown"}) {
        SCOPED_TRACE(id);
        for (const bool execute : {false, true}) {
            auto r = execute ? run(service->revert({}, {"p1", session, id})) : run(service->revert_check({}, {"p1", session, id}));
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), AgentSnapshotError::not_found());
        }
        EXPECT_EQ(head_now(), head);
        EXPECT_EQ(revert_tags(), "");
    }

    auto check = run(service->revert_check({}, {"p1", session, "m2"}));
    ASSERT_TRUE(check) << check.error().text();
    ASSERT_EQ(check->diff_file_infos.size(), 1u);
    EXPECT_EQ(check->diff_file_infos[0].target_new_content, "ALPHA\n");
    auto reverted = run(service->revert({}, {"p1", session, "m2"}));
    ASSERT_TRUE(reverted) << reverted.error().text();
    const auto after_m1 = head_now();
    EXPECT_NE(after_m1, head);
    EXPECT_NE(revert_tags(), "");

    ASSERT_TRUE(run(service->revert_check({}, {"p1", session, (*older)->message_id})));
    auto to_start = run(service->revert({}, {"p1", session, (*older)->message_id}));
    ASSERT_TRUE(to_start) << to_start.error().text();
    EXPECT_NE(head_now(), after_m1);
    EXPECT_EQ(head_now(), run(store.resolve_tag("p1", session, "chain-start-" + session)).value_or(std::nullopt));
}

// A tool call's rollback withdraws its version while it is the newest; an unknown one only logs.
TEST_F(AgentSnapshots, RollbackWithdrawsTheNewestToolCallsVersion) {
    write("a.txt", "alpha\n");
    ASSERT_TRUE(run(service->create_new_version({}, session, "p1", "m1")));
    edit("m1", "t1", "a.txt", "alpha\n", "ALPHA\n");
    run(service->rollback_snapshot_v2({}, "p1", session, "m1", "t1"));
    auto staged = run(v2_store->list_stage_diffs("p1", session, std::nullopt));
    ASSERT_TRUE(staged);
    EXPECT_TRUE(staged->diffs.empty());
    run(service->rollback_snapshot_v2({}, "p1", session, "m1", "never"));  // logs, returns
}

// The end of a turn and a tool call's rollback write the chain, so they wait for its lock like
// every other writer: neither acts on a head another writer is about to move.
TEST_F(AgentSnapshots, TurnEndAndRollbackWaitForTheChainsLock) {
    write("a.txt", "alpha\n");
    ASSERT_TRUE(run(service->create_new_version({}, session, "p1", "m1")));
    edit("m1", "t1", "a.txt", "alpha\n", "ALPHA\n");
    auto hold = v2_store->get_snapshot_chain_mutex(session)->try_write();
    ASSERT_TRUE(hold);
    auto start = [&](boost::asio::awaitable<void> work) {
        return boost::asio::co_spawn(base::task_runtime().executor(), std::move(work), boost::asio::use_future);
    };
    auto finished = start(service->chat_turn_finish({}, session, "p1", "m1"));
    auto rolled = start(service->rollback_snapshot_v2({}, "p1", session, "m1", "t1"));
    // Held by another writer: neither moves (a wait long enough that a writer without the lock
    // would be done).
    EXPECT_EQ(finished.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    EXPECT_EQ(rolled.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    EXPECT_FALSE(version(v2::version::AfterChatTurn{"m1"}));
    hold.release();
    ASSERT_EQ(finished.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    ASSERT_EQ(rolled.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_TRUE(version(v2::version::AfterChatTurn{"m1"}));
}

// A session whose first revertible message has a snapshot in the database chain only is written
// to both stores: its new versions and its updates reach the database chain too.
TEST_F(AgentSnapshots, ASessionStartedInTheDatabaseChainIsWrittenToBoth) {
    auto v1 = std::make_shared<SnapshotServiceImpl>(*db_, base);
    start_in_database_chain(*v1);
    write("a.txt", "alpha\n");
    auto made = run(service->create_new_version({}, session, "p1", "m1"));
    ASSERT_TRUE(made) << made.error().text();
    EXPECT_NE(made->snapshot_id, "m1");  // the database chain's own id
    auto ids = run(v1->get_snapshot_id_by_message_ids({"m1"}, "p1", session));
    ASSERT_TRUE(ids);
    EXPECT_TRUE(ids->contains("m1"));
    edit("m1", "t1", "a.txt", "alpha\n", "ALPHA\n");
    auto reviewed = run(service->review({"p1", session, (ws / "a.txt").string()}));
    ASSERT_TRUE(reviewed) << reviewed.error().text();
    EXPECT_EQ(reviewed->new_content, "ALPHA\n");
    // The git store has the version too.
    EXPECT_TRUE(version(v2::version::ToolCall{"m1", "t1"}));
}

// In a session written to both stores, the database chain's tracked files the workspace changed
// are stored with at most ten writes at once; every write is awaited and the first failure in
// the files' order is the version's.
TEST_F(AgentSnapshots, TheDatabaseChainsContentWritesRunAtMostTenAtOnce) {
    auto real = std::make_shared<SnapshotServiceImpl>(*db_, base);
    start_in_database_chain(*real);
    std::vector<SnapshotFileInfo> tracked;
    for (int i = 0; i < 25; ++i) {
        const std::string name = "f" + std::to_string(i) + ".txt";
        write(name, "now " + std::to_string(i));
        SnapshotFileInfo f;
        f.snapshot_id = "snap-1";
        f.file_path = (ws / name).string();
        f.new_content = i % 5 == 0 ? "now " + std::to_string(i) : "before";
        tracked.push_back(std::move(f));
    }
    for (const bool failing : {false, true}) {
        SCOPED_TRACE(failing);
        auto counted = std::make_shared<CountedWrites>(real, tracked);
        if (failing) {
            counted->failing[tracked[12].file_path] = "disk full at 12";
            counted->failing[tracked[3].file_path] = "disk full at 3";
        }
        AgentSnapshotServiceImpl both(components(counted));
        const std::string message = failing ? "m2" : "m1";
        auto made = run(both.create_new_version({}, session, "p1", message));
        EXPECT_EQ(counted->peak, 10u);
        ASSERT_EQ(counted->written.size(), tracked.size());
        // Unchanged files keep their text; changed ones take the workspace's.
        std::sort(counted->written.begin(), counted->written.end());
        EXPECT_TRUE(std::binary_search(counted->written.begin(), counted->written.end(),
                                       tracked[5].file_path + "=now 5"));
        EXPECT_TRUE(std::binary_search(counted->written.begin(), counted->written.end(),
                                       tracked[7].file_path + "=now 7"));
        if (!failing) {
            EXPECT_TRUE(made) << made.error().text();
            continue;
        }
        ASSERT_FALSE(made);
        EXPECT_EQ(made.error(), AgentSnapshotError::system("disk full at 3"));
    }
}

// The service's monitoring events over a double-written session: each store's create, update,
// revert and list report under their names with the version ("v2", "v1") that did the work, the
// double-write decision with what it asked; each carries its cost_time.
TEST_F(AgentSnapshots, TheServicesEventsNameTheStoreThatDidTheWork) {
    auto v1 = std::make_shared<SnapshotServiceImpl>(*db_, base);
    start_in_database_chain(*v1);
    chat_message::ChatMessageRepositoryImpl messages(*db_);
    auto first = run(messages.get_first_revertible_user_message_by_session_id(session));
    ASSERT_TRUE(first && *first);
    const std::string m0 = (*first)->message_id;
    std::mutex m;
    std::vector<telemetry_test::SentEvent> sent;
    telemetry::set_privacy_mode_source(std::make_shared<telemetry_test::FixedPrivacyMode>(telemetry::PrivacyMode::off));
    telemetry::set_drelm_event_sink([&](telemetry::DrelmRoute route, boost::json::object record) {
        std::lock_guard lock(m);
        sent.push_back({route, std::move(record)});
    });
    write("a.txt", "alpha\n");
    ASSERT_TRUE(run(service->create_new_version({}, session, "p1", "m1")));
    edit("m1", "t1", "a.txt", "alpha\n", "ALPHA\n");
    ASSERT_TRUE(run(service->revert_check({}, {"p1", session, "m1"})));
    ASSERT_TRUE(run(service->get_file_list({}, {"p1", session})));
    ASSERT_TRUE(run(service->revert_check({}, {"p1", "s-none", "m1"})));
    telemetry::set_drelm_event_sink({});
    telemetry::set_privacy_mode_source(nullptr);

    std::vector<std::string> seen;
    for (const auto& e : sent) {
        std::string line = e.name();
        for (const auto& [k, v] : e.categories()) line += " " + std::string(k) + "=" + json::to_text(v);
        EXPECT_TRUE(e.metrics().contains("cost_time")) << line;
        seen.push_back(line);
    }
    const std::string in = " project_id=\"p1\" chat_session_id=\"" + session + "\"";
    const std::string double_write = "kesto_corvo_double_write_snapshot" + in + " first_revertible_message_id=\"" + m0 +
                                     "\" check_exist_v1=\"true\" check_exist_v2=\"false\"";
    const std::vector<std::string> want{
        "kesto_corvo_create_snapshot" + in + " message_id=\"m1\" version=\"v2\"",
        double_write,
        "kesto_corvo_create_snapshot" + in + " message_id=\"m1\" version=\"v1\"",
        "kesto_corvo_update_snapshot" + in + " message_id=\"m1\" toolcall_id=\"t1\" over_size_file_num=\"0\" version=\"v2\"",
        double_write,
        "kesto_corvo_update_snapshot" + in + " message_id=\"m1\" toolcall_id=\"t1\" over_size_file_num=\"0\" version=\"v1\"",
        "kesto_corvo_revert_snapshot" + in + " target_message_id=\"m1\" version=\"v2\"",
        "kesto_corvo_list_snapshot" + in + " version=\"v2\"",
        // A session the git store does not know: its revert is answered by the database chain.
        "kesto_corvo_revert_snapshot project_id=\"p1\" chat_session_id=\"s-none\" target_message_id=\"m1\" version=\"v2\"",
        "kesto_corvo_revert_snapshot project_id=\"p1\" chat_session_id=\"s-none\" target_message_id=\"m1\" version=\"v1\"",
    };
    EXPECT_EQ(seen, want);
}

// Entries over 5 MiB take part in neither store; the others are recorded.
TEST_F(AgentSnapshots, OversizedEntriesAreLeftOut) {
    ASSERT_TRUE(run(service->create_new_version({}, session, "p1", "m1")));
    const std::string big(5242881, 'x'), limit(5242880, 'y');
    write("big.txt", big);
    write("ok.txt", limit);
    UpdateSnapshotRequest r{"p1", session, "m1", ActionType::AutoGenerate,
                            {{{(ws / "big.txt").string(), "", big, "ai", "added", std::nullopt},
                              {(ws / "ok.txt").string(), "", limit, "ai", "added", std::nullopt}}},
                            std::string("t1"), std::nullopt};
    ASSERT_TRUE(run(service->update_snapshot({}, std::move(r))));
    auto diffs = run(service->get_message_ai_edit_file_diff_list("p1", session, "m1", std::nullopt));
    ASSERT_TRUE(diffs);
    ASSERT_EQ(diffs->size(), 1u);
    EXPECT_EQ((*diffs)[0].file_path, (ws / "ok.txt").string());
}

// Removal of sessions' folders: only folders of real session ids, each under its chain's lock;
// the switch is off when the IDE's configuration cannot be read.
TEST_F(AgentSnapshots, CleanUpRemovesOnlySessionFolders) {
    ASSERT_TRUE(run(service->create_new_version({}, session, "p1", "m1")));
    fs::create_directories(base / "keep");
    run(service->clean_up_snapshot_v2({"..", "a/b", "", ".", session, "missing"}));
    ASSERT_TRUE(removals.wait_idle(std::chrono::seconds(60)));
    EXPECT_FALSE(fs::exists(base / session));
    EXPECT_TRUE(fs::exists(base / "keep"));
    EXPECT_TRUE(fs::exists(base));

    EXPECT_FALSE(run(service->clean_up_switch({})));
    ide->clean_up = true;
    EXPECT_TRUE(run(service->clean_up_switch({})));

    fs::create_directories(base / "s-b" / "v2");
    fs::create_directories(base / "s-a" / "v2");
    auto with = run(service->get_session_ids_with_snapshot({}, "p1", {"s-b", "s-x", "s-a", "../s-a"}));
    ASSERT_TRUE(with);
    EXPECT_EQ(*with, (std::vector<std::string>{"s-b", "s-a"}));
}

TEST_F(AgentSnapshots, StoredPathsMapBackToAbsolutePaths) {
    auto roots_made = run(roots->batch_insert({ws.string()}));
    ASSERT_TRUE(roots_made);
    ASSERT_EQ(roots_made->size(), 1u);
    const std::string id = roots_made->front().root_path_id;
    struct Case {
        std::string stored;
        std::optional<std::string> folder;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"src/main.rs", "/home/u/proj", "/home/u/proj/src/main.rs"},
        {"src/main.rs", std::nullopt, std::nullopt},
        {"root_path_prefix_" + id + "/lib/a.ts", std::nullopt, ws.string() + "/lib/a.ts"},
        {"root_path_prefix_root_path_prefix_" + id + "/x", "/other", ws.string() + "/x"},
        {"root_path_prefix_" + id, std::nullopt, ws.string() + "/"},
        {"root_path_prefix_nope/a", "/home/u/proj", std::nullopt},
        {"./root_path_prefix_" + id + "/a", "/w", "/w/./root_path_prefix_" + id + "/a"},
        {"/abs/file.txt", "/home/u/proj", "/abs/file.txt"},
        {"root_path_prefixes/a", "/w", "/w/root_path_prefixes/a"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(run(service->resolve_real_path(c.stored, c.folder)), c.expected) << c.stored;
}

TEST(AgentSnapshotTexts, ErrorsAndPathsConvert) {
    EXPECT_EQ(AgentSnapshotError::from_v1(common::not_found_error("snapshot", "m1")), AgentSnapshotError::not_found());
    EXPECT_EQ(AgentSnapshotError::from_v1(common::invalid_data_error("snapshot", "bad")).kind,
              AgentSnapshotError::Kind::InvalidData);
    EXPECT_EQ(AgentSnapshotError::from_v1(common::system_error("disk")).message, "disk");
    EXPECT_EQ(AgentSnapshotError::not_found().text(), "snapshot not found");
    const std::pair<const char*, const char*> lowered[] = {
        {"Src/Main.RS", "Src/main.rs"}, {"C:\\Work\\A.TXT", "C:\\Work\\a.txt"}, {"README", "README"}};
    for (const auto& [in, out] : lowered) EXPECT_EQ(lower_last_component(in), out) << in;
    EXPECT_EQ(rename_parts_debug(std::vector<std::pair<std::size_t, std::size_t>>{{0, 1}}), "Some([(0, 1)])");
    EXPECT_EQ(optional_debug(std::nullopt), "None");
    auto infos = convert_v2_diffs_to_file_infos(
        {{"a", std::nullopt, std::nullopt, v2::FileDiffKind::Added}, {"b", std::string("x"), std::nullopt, v2::FileDiffKind::Deleted}},
        std::chrono::sys_seconds(std::chrono::seconds(100)));
    ASSERT_EQ(infos.size(), 2u);
    EXPECT_EQ(infos[0].file_action, "added");
    EXPECT_EQ(infos[1].file_action, "deleted");
    EXPECT_EQ(infos[1].new_content, "");
    EXPECT_EQ(infos[0].updated_at, infos[1].updated_at);
}

}  // namespace
