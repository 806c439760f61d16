// The chat service's background jobs on their own: the optimisation flag lands only in a timing
// record that still exists, the model manager gets one whole triple per chat, a snapshot folder
// is removed or its failure logged, and the session agent-process map keeps the last entry.
#include "../dal/helpers.hpp"

#include "domain/chat/chat_service_tasks.hpp"
#include "infrastructure/telemetry/timing_events.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

namespace {

namespace chat = corvo::chat;
namespace telemetry = corvo::telemetry;
using corvo::agent_v3::AgentType;
using dal_test::run;

// The model manager's three chat-selection fields, read under its lock.
struct Selection {
    // The fields are optional so that a manager no chat has written to can be told from one
    // holding a real selection.
    std::optional<std::string> name;
    std::optional<corvo::model::ModelSmartSelectionMode> mode;
    std::optional<corvo::agent_v3::AgentType> type;
};
// The guard is held until the result is built, so the three values belong to one moment and no
// write can fall between them. The result is a copy and stays valid after the lock is gone.
boost::asio::awaitable<Selection> selection_of(corvo::model::SharedModelManager& manager) {
    auto guard = co_await manager.read();
    co_return Selection{guard->current_config_name, guard->mode_type, guard->agent_type};
}

// The answer is captured by value and the counter by reference, so the counter must outlive the
// step. The step itself must live until its coroutine ends, because a coroutine lambda reads its
// captures from the closure object.
chat::DbOptimizationStep answering(bool ran, std::atomic<int>& calls) {
    return [ran, &calls](const chat::AgentContext&) -> boost::asio::awaitable<bool> {
        ++calls;
        co_return ran;
    };
}

TEST(ChatServiceTasks, OptimisationFlagGoesOnlyIntoAnExistingChatTimingRecord) {
    std::atomic<int> calls{0};
    const std::string trace = "e23b-opt-trace";
    const std::string key = telemetry::timing_events_key(trace, telemetry::TimingKind::chat);
    telemetry::start_timing_events(trace, telemetry::TimingKind::chat);
    // A new record has no flag at all, which is different from a flag set to false. The checks
    // below depend on telling the two apart.
    EXPECT_EQ(telemetry::timing_record_of(key)->enable_db_opt, std::nullopt);

    run(chat::db_optimization_timing_task(answering(true, calls), chat::AgentContext{}, trace));
    ASSERT_TRUE(telemetry::timing_record_of(key));
    EXPECT_EQ(telemetry::timing_record_of(key)->enable_db_opt, std::optional<bool>(true));
    // Running again with false shows that a later answer replaces an earlier one and that false is
    // stored as a value, not left out.
    run(chat::db_optimization_timing_task(answering(false, calls), chat::AgentContext{}, trace));
    EXPECT_EQ(telemetry::timing_record_of(key)->enable_db_opt, std::optional<bool>(false));
    // With the record removed, the same trace can serve below as one that existed once and is
    // gone.
    telemetry::remove_timing_events(trace, telemetry::TimingKind::chat);

    // Already sent and removed, or no trace at all: the step still runs and nothing is recorded.
    for (const std::string& missing : {trace, std::string()}) {
        run(chat::db_optimization_timing_task(answering(true, calls), chat::AgentContext{}, missing));
        EXPECT_FALSE(telemetry::timing_record_of(telemetry::timing_events_key(missing, telemetry::TimingKind::chat)));
    }
    // Two runs had a record to write to and two had none, so the step was called four times.
    EXPECT_EQ(calls.load(), 4);
}

TEST(ChatServiceTasks, ModelSelectionsLeaveOneWholeTriple) {
    corvo::model::SharedModelManager manager;
    // Nothing has been recorded yet, so the three fields must be empty. Otherwise a leftover value
    // could pass for one the tasks wrote.
    const Selection before = run(selection_of(manager));
    EXPECT_FALSE(before.name);
    EXPECT_FALSE(before.mode);
    EXPECT_FALSE(before.type);
    // Two chats close together: whichever wrote last, its three values stand together.
    auto first = chat::record_model_selection_task(manager, "model-a", 0, AgentType::builder_v3);
    auto second = chat::record_model_selection_task(manager, "model-b__max", 2, AgentType::chat_v3);
    auto both = [](boost::asio::awaitable<void> a, boost::asio::awaitable<void> b) -> boost::asio::awaitable<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        auto fa = boost::asio::co_spawn(ex, std::move(a), boost::asio::use_awaitable);
        auto fb = boost::asio::co_spawn(ex, std::move(b), boost::asio::use_awaitable);
        co_await std::move(fa);
        co_await std::move(fb);
    };
    run(both(std::move(first), std::move(second)));
    const Selection after = run(selection_of(manager));
    ASSERT_TRUE(after.name);
    // Either selection may be the last one, so the name decides which mode and type to expect. A
    // mixture such as "model-a" with Max would fail.
    if (*after.name == "model-a") {
        EXPECT_EQ(after.mode, corvo::model::ModelSmartSelectionMode::Manual);
        EXPECT_EQ(after.type, AgentType::builder_v3);
    } else {
        EXPECT_EQ(*after.name, "model-b__max");
        EXPECT_EQ(after.mode, corvo::model::ModelSmartSelectionMode::Max);
        EXPECT_EQ(after.type, AgentType::chat_v3);
    }
}

TEST(ChatServiceTasks, SnapshotRepositoryIsRemovedOrItsFailureLoggedOnce) {
    auto& logs = dal_test::log_capture();
    dal_test::TempDir dir("corvo-e23b-snap-");
    const auto repo = dir.path / "repo-1";
    // Nested folders with a file inside make sure that the removal works through the whole tree,
    // since a plain remove fails on a folder that is not empty.
    std::filesystem::create_directories(repo / "objects" / "ab");
    std::ofstream(repo / "objects" / "ab" / "cd") << "x";

    logs.clear();
    run(chat::remove_snapshot_repo_task(repo));
    EXPECT_FALSE(std::filesystem::exists(repo));
    EXPECT_EQ(dal_test::count_lines(logs.lines(), "[SnapshotService] clean_up_old_snapshot_repo deleted: " + repo.string()),
              1u);

    // A link the kernel never lets anyone unlink, root included: it stays, with one error line.
    const std::filesystem::path stuck = "/proc/self/cwd";
    logs.clear();
    run(chat::remove_snapshot_repo_task(stuck));
    // symlink_status looks at the link itself. Following it would test the working directory,
    // which exists whatever happened to the link.
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(stuck)));
    const auto lines = logs.lines();
    // The expected text stops after the comma, so the reason that follows is not fixed by the
    // test.
    EXPECT_EQ(dal_test::count_lines(lines, "[SnapshotService] clean_up_old_snapshot_repo delete failed: /proc/self/cwd, "),
              1u);
    EXPECT_EQ(dal_test::count_lines(lines, "clean_up_old_snapshot_repo deleted"), 0u);
}

TEST(ChatServiceTasks, SessionAgentProcessMapKeepsTheLastEntryPerSession) {
    chat::SessionAgentProcessMap map;
    EXPECT_EQ(map.lookup("s1"), std::nullopt);
    map.set("s1", {false, std::nullopt});
    map.set("s2", {true, false});
    // The first session is set again after another one was added: the entry must be replaced
    // whole, and the neighbour's must stay as it is.
    map.set("s1", {false, true});
    EXPECT_EQ(map.lookup("s1"), (chat::SessionAgentProcess{false, true}));
    EXPECT_EQ(map.lookup("s2"), (chat::SessionAgentProcess{true, false}));
    // A session never set gives no entry instead of a default one, so a caller can tell "unknown"
    // from a stored {false, ...}.
    EXPECT_EQ(map.lookup("s3"), std::nullopt);
}

}  // namespace
