// Tasks over a real agent database: the task and agent-run stores, the task message store and its
// registry, and the local task cycle (open-folder prompt, root agent run, relay, failure status).

#include "domain/agent_run/agent_run_repository.hpp"
#include "domain/agent_v3/types/gen_task_context.hpp"
#include "domain/task/task_messages.hpp"
#include "corvo/base/json_codec.hpp"
#include "corvo/base/json_record_text.hpp"
#include "domain/task/task_repository.hpp"
#include "domain/records/task/task_exec_error_text.hpp"
#include "domain/records/task/task_error_status.hpp"
#include "domain/task/task_service_v2.hpp"

#include "../dal/suite_database.hpp"
#include "support/chat_context_fake.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

namespace {

using namespace corvo;
using namespace corvo::task;
using dal_test::run;
namespace bj = boost::json;
using agent_v3::AgentType;
using namespace std::chrono_literals;

// Records what the task sends to the turn.
class RecordingEntity final : public corvo::testing::ChatContextEntityFake {
public:
    AgentType type = AgentType::builder;
    std::shared_ptr<agent_v3::GenTaskContext> input = std::make_shared<agent_v3::GenTaskContext>();
    std::vector<chat::ChatPlanItemEventPayload> sent;
    std::vector<std::string> calls;
    std::optional<chat::TurnOutcome> finished;
    int paused = 0;
    std::atomic<std::size_t> taken{0};  // plan items sent, as another thread may read it
    std::chrono::milliseconds hold_first{0};  // the first plan item is taken only after this long
    bool held = false;

    // The coroutines below only hand over to these plain functions.
    void on_plan_item(chat::ChatPlanItemEventPayload payload) {
        calls.emplace_back("plan_item");
        sent.push_back(std::move(payload));
    }
    void on_finish(chat::TurnOutcome outcome) {
        calls.emplace_back("finish");
        finished = std::move(outcome);
    }
    void on_call(std::string_view name) {
        calls.emplace_back(name);
        if (name == "pause") ++paused;
    }

    boost::asio::awaitable<void> send_plan_item(chat::ChatPlanItemEventPayload payload,
                                                chat::TypedMessageContent update) override {
        (void)update;
        if (hold_first.count() && !std::exchange(held, true)) {
            boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, hold_first);
            co_await pause.async_wait(boost::asio::use_awaitable);
        }
        on_plan_item(std::move(payload));
        ++taken;
        co_return;
    }
    boost::asio::awaitable<void> finish(chat::TurnOutcome outcome) override {
        on_finish(std::move(outcome));
        co_return;
    }
    boost::asio::awaitable<void> pause() override {
        on_call(pause_name);
        co_return;
    }
    boost::asio::awaitable<void> queuing(chat::RequestWaitInQueueEvent event) override {
        (void)event;
        on_call(queuing_name);
        co_return;
    }
    boost::asio::awaitable<void> fee_usage(chat::FeeUsageEvent event) override {
        (void)event;
        on_call(fee_usage_name);
        co_return;
    }
    AgentType agent_type() const override { return type; }
    std::shared_ptr<agent_v3::GenTaskContext> gen_task_context() const override { return input; }

    static constexpr std::string_view pause_name = "pause";
    static constexpr std::string_view queuing_name = "queuing";
    static constexpr std::string_view fee_usage_name = "fee_usage";
};

chat::MessageInfo plan_message(std::string id, std::string thought) {
    chat::MessagePlanItem item;
    item.id = id + "-item";
    item.thought = std::move(thought);
    chat::MessageInfo m = chat::make_message_info(std::move(item));
    m.id = std::move(id);
    return m;
}

class TaskStoreTest : public dal_test::AgentDbSuite<TaskStoreTest> {
protected:
    void SetUp() override {
        ASSERT_TRUE(db_);
        ASSERT_TRUE(run(db_->execute_sql("DELETE FROM task")));
        ASSERT_TRUE(run(db_->execute_sql("DELETE FROM agent_run")));
        tasks = std::make_shared<TaskRepositoryImpl>(*db_);
        runs = std::make_shared<agent_run::AgentRunRepositoryImpl>(*db_);
    }
    std::int64_t count(const std::string& sql) {
        auto row = run(db_->query_first_row(dal::Statement{sql, {}}));
        return row && *row ? (*row)->get_int("n").value_or(-1) : -1;
    }
    Task task(std::string id, std::string session, std::string message) {
        Task t;
        t.task_id = std::move(id);
        t.session_id = std::move(session);
        t.message_id = std::move(message);
        t.created_at = t.updated_at = std::chrono::system_clock::now();
        return t;
    }
    std::shared_ptr<TaskRepositoryImpl> tasks;
    std::shared_ptr<agent_run::AgentRunRepositoryImpl> runs;
};

TEST_F(TaskStoreTest, CreateNxKeepsTheStoredTaskAndUpdateWritesStatusBack) {
    auto first = run(tasks->create_nx(task("t1", "s1", "m1")));
    ASSERT_TRUE(first) << first.error().text();
    auto again = run(tasks->create_nx(task("t2", "s1", "m1")));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->task_id, "t1");
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM task"), 1);

    ASSERT_TRUE(run(db_->execute_sql("UPDATE task SET deleted = 1 WHERE task_id = 't1'")));
    auto fresh = run(tasks->create_nx(task("t3", "s1", "m1")));
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->task_id, "t3");

    Task t = *fresh;
    t.status = TaskStatus::project_not_found;
    auto saved = run(tasks->update(t));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->status, TaskStatus::project_not_found);
    auto missing = run(tasks->update(task("nope", "s", "m")));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, 4000);
    EXPECT_EQ(missing.error().text(), "Invalid data for Task: Task not found");

    ASSERT_TRUE(run(db_->execute_sql("UPDATE task SET status = 'odd', created_at = NULL WHERE task_id = 't3'")));
    auto odd = run(tasks->get_by_task_id("t3"));
    ASSERT_TRUE(odd && *odd);
    EXPECT_EQ((*odd)->status, TaskStatus::created);
    EXPECT_EQ((*odd)->created_at, TaskTime{});
}

TEST_F(TaskStoreTest, ConcurrentCreateNxForOneMessageStoresOneRow) {
    std::vector<std::thread> threads;
    std::vector<std::string> ids(8);
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            auto got = run(tasks->create_nx(task("t" + std::to_string(i), "s-race", "m-race")));
            if (got) ids[static_cast<std::size_t>(i)] = got->task_id;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM task WHERE session_id = 's-race'"), 1);
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 1u);
}

// A writer that has stored the row of the same message but not committed yet: create_nx must
// wait for it and then find that row instead of storing a second one.
TEST_F(TaskStoreTest, CreateNxWaitsForAnOpenWriteOfTheSameMessage) {
    auto hold = [](dal::AgentDbConnection db) -> boost::asio::awaitable<std::optional<dal::PoolLease>> {
        auto acquired = co_await db.write_connection().acquire();
        if (!acquired) co_return std::nullopt;
        co_return std::move(*acquired);
    };
    std::optional<dal::PoolLease> lease = run(hold(*db_));
    ASSERT_TRUE(lease);
    auto& conn = lease->conn();
    ASSERT_TRUE(conn.exec("BEGIN IMMEDIATE"));
    ASSERT_TRUE(conn.execute(dal::Statement{
        "INSERT INTO task (task_id, session_id, message_id, status, summary, deleted, messages) "
        "VALUES ('first', 's-open', 'm-open', 'none', '', 0, '[]')",
        {}}));
    auto second = boost::asio::co_spawn(base::task_runtime().executor(), tasks->create_nx(task("second", "s-open", "m-open")),
                                        boost::asio::use_future);
    // Gives the second call time to reach its read; it cannot finish before the commit.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(conn.exec("COMMIT"));
    lease.reset();
    auto got = second.get();
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->task_id, "first");
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM task WHERE session_id = 's-open'"), 1);
}

TEST_F(TaskStoreTest, AgentRunsCheckParentsAndFilterRoots) {
    auto root = run(runs->create("builder", std::nullopt, std::string("root-1")));
    ASSERT_TRUE(root) << root.error().text();
    EXPECT_GT(root->id, 0);
    EXPECT_EQ(root->created_at, root->updated_at);
    EXPECT_FALSE(root->parent_run_id);

    auto generated = run(runs->create("builder", std::nullopt, std::nullopt));
    ASSERT_TRUE(generated);
    EXPECT_EQ(generated->agent_run_id.size(), 24u);

    auto dup = run(runs->create("builder", std::nullopt, std::string("root-1")));
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().code, 5000);

    for (std::string parent : {"missing", ""}) {
        auto orphan = run(runs->create("reader", parent, std::nullopt));
        ASSERT_FALSE(orphan);
        EXPECT_EQ(orphan.error().text(), "AgentRun with id " + parent + " not found");
    }
    auto child = run(runs->create("reader", std::string("root-1"), std::string("child-1")));
    ASSERT_TRUE(child);
    ASSERT_TRUE(run(db_->execute_sql("INSERT INTO agent_run (agent_run_id, parent_run_id, agent_id, created_at, "
                                     "updated_at, deleted_at) VALUES ('empty-parent', '', 'a', 1, 1, 0)")));

    EXPECT_EQ(run(runs->get_parent_run_id("child-1")).value(), std::optional<std::string>("root-1"));
    EXPECT_EQ(run(runs->get_parent_run_id("root-1")).value(), std::nullopt);

    const std::vector<std::string> all = {"root-1", "child-1", "empty-parent", "none"};
    auto roots = run(runs->find_by_agent_run_ids(all, agent_run::ParentFilter{}));
    ASSERT_TRUE(roots);
    std::set<std::string> root_ids;
    for (const auto& r : *roots) root_ids.insert(r.agent_run_id);
    EXPECT_EQ(root_ids, (std::set<std::string>{"root-1", "empty-parent"}));
    auto children = run(runs->find_by_agent_run_ids(all, agent_run::ParentFilter{std::string("root-1")}));
    ASSERT_TRUE(children);
    ASSERT_EQ(children->size(), 1u);
    EXPECT_EQ(children->front().agent_run_id, "child-1");
    EXPECT_TRUE(run(runs->find_by_agent_run_ids({}, std::nullopt))->empty());

    ASSERT_TRUE(run(db_->execute_sql("UPDATE agent_run SET deleted_at = 5 WHERE agent_run_id = 'child-1'")));
    EXPECT_FALSE(run(runs->find_by_agent_run_id("child-1")).value());
}

TEST(TaskMessagesStore, SendsOnlyNewOrChangedPlanItemsAndKeepsPositions) {
    auto entity = std::make_shared<RecordingEntity>();
    TaskMessages store("task-1", entity);
    EXPECT_EQ(run(store.upsert_message(plan_message("a", "one"))), 0u);
    EXPECT_EQ(run(store.upsert_message(plan_message("b", "two"))), 1u);
    EXPECT_EQ(run(store.upsert_message(plan_message("a", "one"))), 0u);  // unchanged: not sent again
    EXPECT_EQ(run(store.upsert_message(plan_message("a", "changed"))), 0u);
    chat::MessageInfo summary = plan_message("c", "s");
    summary.message_type = chat::MessageInfoType::summary;
    run(store.upsert_message(summary));
    chat::MessageInfo bare;
    bare.id = "d";
    bare.message_type = chat::MessageInfoType::plan_item;
    run(store.upsert_message(bare));

    ASSERT_EQ(entity->sent.size(), 3u);
    EXPECT_EQ(entity->sent[2].thought, "changed");
    EXPECT_EQ(entity->sent[2].task_id, "task-1");
    const auto list = store.messages();
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0].plan_item->thought, "changed");

    TaskMessages empty("task-2", entity);
    run(empty.finish_messages());
    ASSERT_TRUE(entity->finished && entity->finished->has_value());
    EXPECT_EQ(bj::serialize(**entity->finished), R"({"task_id":"task-2","messages":[]})");

    TaskMessages orphan("task-3", nullptr);  // no handler: stores, everything else does nothing
    run(orphan.upsert_message(plan_message("x", "y")));
    run(orphan.pause_task());
    run(orphan.finish_messages());
    EXPECT_EQ(orphan.messages().size(), 1u);
}

// Each plan item sent carries the tool call stored for it, whether the call stays, changes (also
// deep inside its result), comes back to one sent before, holds the thought in its parameters, or
// was changed by a message that was not sent; by upsert or by replacement, with another item in
// between.
TEST(TaskMessagesStore, EachPlanItemSentCarriesItsOwnToolCall) {
    auto entity = std::make_shared<RecordingEntity>();
    TaskMessages store("task-1", entity);
    auto item = [](std::string id, std::string thought, std::string status, bj::value params = nullptr,
                   bj::value data = nullptr) {
        chat::MessageInfo m = plan_message(std::move(id), std::move(thought));
        m.plan_item->tool_call_info.id = "call-" + m.id;
        m.plan_item->tool_call_info.result = bj::object{{"status", status}};
        if (!data.is_null()) m.plan_item->tool_call_info.result.as_object()["data"] = std::move(data);
        m.plan_item->tool_call_info.params = std::move(params);
        return m;
    };
    auto data = [](const char* text) { return bj::parse(text); };
    chat::MessageInfo unsent = item("a", "w w w w w w", "failed");
    unsent.message_type = chat::MessageInfoType::summary;
    struct Step {
        chat::MessageInfo message;
        bool replace = false;  // at position 0, else upserted
    };
    const std::vector<Step> steps = {
        {item("a", "w", "running")},
        {item("a", "w w", "running")},
        {item("a", "w w w", "success"), true},
        {item("a", "w w w w", "running")},
        {item("b", "x", "running")},
        {item("a", "w w w w w", "running"), true},
        {unsent},
        {item("a", "w w w w w w w", "failed")},
        {item("a", "shown", "failed", bj::object{{"text", "shown"}}), true},
        {item("a", "shown more", "failed", bj::object{{"text", "shown more"}})},
        {item("a", "plain again", "failed")},
        {item("a", "plain again and more", "failed"), true},
        {item("a", "r", "running", nullptr, data(R"({"n":{"a":1},"l":[1,{"b":2}]})"))},
        {item("a", "r r", "running", nullptr, data(R"({"n":{"a":1},"l":[1,{"b":2}]})"))},
        {item("a", "r r r", "running", nullptr, data(R"({"n":{"a":2},"l":[1,{"b":2}]})"))},
        {item("a", "r r r r", "running", nullptr, data(R"({"n":{"a":2},"l":[1,{"b":3}]})")), true},
        {item("a", "r r r r r", "running", nullptr, data(R"({"n":{"a":2},"l":[1,{"c":3}]})"))},
        {item("a", "r r r r r r", "running", nullptr, data(R"({"n":{"a":2},"l":[1,{"c":3},4]})"))},
        {item("a", "r r r r r r r", "running", nullptr, data(R"({"n":{"a":2.0},"l":[1,{"c":3},4]})"))},
        {item("a", "r r r r r r r r", "running", nullptr, data(R"({"n":{"a":2.0},"m":[1,{"c":3},4]})"))},
    };
    std::vector<std::string> expected;
    for (const auto& step : steps) {
        if (step.replace) ASSERT_TRUE(run(store.replace_message_at(0, step.message)));
        else run(store.upsert_message(step.message));
        if (step.message.message_type == chat::MessageInfoType::plan_item)
            expected.push_back(corvo::json::to_text(corvo::json::encode(plan_item_event(*step.message.plan_item, "task-1"))));
    }
    ASSERT_EQ(entity->sent.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(corvo::json::to_text(corvo::json::encode(entity->sent[i])), expected[i]) << "event " << i;
}

// The list handed on is the one kept, entry by entry, through replacements that change an entry's
// id and through a switch to the next turn.
TEST(TaskMessagesStore, TheListHandedOnFollowsReplacementsUnderNewIdsAndTurnSwitches) {
    auto entity = std::make_shared<RecordingEntity>();
    TaskMessages store("task-1", entity, {plan_message("a", "one"), plan_message("b", "two")});
    ASSERT_TRUE(run(store.replace_message_at(0, plan_message("z", "zz"))));
    EXPECT_EQ(run(store.upsert_message(plan_message("a", "again"))), 2u);  // "a" is gone from position 0
    EXPECT_EQ(run(store.upsert_message(plan_message("z", "zzz"))), 0u);
    EXPECT_EQ(run(store.upsert_message(plan_message("b", "two!"))), 1u);
    const auto kept = store.messages();
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_EQ(kept[0].plan_item->thought, "zzz");
    run(store.finish_messages());
    ASSERT_TRUE(entity->finished && entity->finished->has_value());
    EXPECT_EQ(bj::serialize(**entity->finished), bj::serialize(message_payload("task-1", kept)));

    auto next = std::make_shared<RecordingEntity>();
    store.switch_turn(next);
    EXPECT_EQ(run(store.upsert_message(plan_message("b", "new turn"))), 0u);
    run(store.finish_messages());
    ASSERT_TRUE(next->finished && next->finished->has_value());
    EXPECT_EQ(bj::serialize(**next->finished), bj::serialize(message_payload("task-1", store.messages())));
    EXPECT_EQ(store.messages().size(), 1u);
}

// A list longer than the store keeps in one place: entries given at the start, appended, changed
// in place and replaced keep their positions and contents, and each change is sent once.
TEST(TaskMessagesStore, ALongListKeepsEveryEntryInItsPlace) {
    auto entity = std::make_shared<RecordingEntity>();
    std::vector<chat::MessageInfo> expected;
    for (int i = 0; i < 20; ++i)
        expected.push_back(plan_message("i" + std::to_string(i), "start " + std::to_string(i)));
    TaskMessages store("task-l", entity, expected);
    for (int i = 0; i < 30; ++i) {
        expected.push_back(plan_message("n" + std::to_string(i), "new " + std::to_string(i)));
        EXPECT_EQ(run(store.upsert_message(expected.back())), expected.size() - 1);
    }
    for (std::size_t p = 0; p < expected.size(); p += 7) {
        expected[p].plan_item->thought += " changed";
        EXPECT_EQ(run(store.upsert_message(expected[p])), p);
    }
    expected[33] = plan_message("r", "replaced");
    ASSERT_TRUE(run(store.replace_message_at(33, expected[33])));
    EXPECT_EQ(run(store.replace_message_at(50, plan_message("x", "x"))).error(),
              "message index 50 out of range, messages length 50");
    expected[33].plan_item->thought = "replaced again";
    EXPECT_EQ(run(store.upsert_message(expected[33])), 33u);

    const std::string kept = bj::serialize(message_payload("task-l", expected));
    EXPECT_EQ(bj::serialize(message_payload("task-l", store.messages())), kept);
    run(store.finish_messages());
    ASSERT_TRUE(entity->finished && entity->finished->has_value());
    EXPECT_EQ(bj::serialize(**entity->finished), kept);
    ASSERT_EQ(entity->sent.size(), 30u + 8u + 2u);
    EXPECT_EQ(entity->sent[30 + 7].thought, "new 29 changed");
    EXPECT_EQ(entity->sent.back().thought, "replaced again");
}

// The v3 event loop finishes the turn itself and the task cycle finishes it again after the run:
// the IDE sees one "done".
TEST(TaskMessagesStore, ATurnFinishesOnce) {
    auto entity = std::make_shared<RecordingEntity>();
    TaskMessages store("task-f", entity);
    run(store.upsert_message(plan_message("a", "one")));
    run(store.finish_messages());
    run(store.finish_messages());
    protocol::ErrorResponse late;
    late.code = 1;
    late.message = "late";
    run(store.finish_with_error(std::move(late)));
    EXPECT_EQ(std::count(entity->calls.begin(), entity->calls.end(), "finish"), 1);
    ASSERT_TRUE(entity->finished && entity->finished->has_value());
}

TEST(TaskMessagesStore, RelayRoutesNoticesAndStoresTheRest) {
    auto entity = std::make_shared<RecordingEntity>();
    TaskMessages store("task-r", entity);
    run(relay_task_message(store, chat::make_message_info(chat::RequestWaitInQueueEvent{})));
    run(relay_task_message(store, chat::make_message_info(chat::FeeUsageEvent{})));
    run(relay_task_message(store, plan_message("p", "t")));
    EXPECT_EQ(entity->calls, (std::vector<std::string>{"queuing", "fee_usage", "plan_item"}));
    ASSERT_EQ(store.messages().size(), 1u);
    EXPECT_EQ(store.messages()[0].id, "p");
}

// A plan loop that sends the scripted messages, then ends as scripted.
class ScriptedPlans final : public plan::PlanServiceV2 {
public:
    std::vector<chat::MessageInfo> messages;
    plan::PlanResult result;
    const std::atomic<std::size_t>* taken = nullptr;  // when set: the turn's count of items taken
    std::size_t most_ahead = 0;  // the most messages sent and not yet taken by the turn
    boost::asio::awaitable<plan::PlanResult> execute_plan(plan::PlanContext context,
                                                          chat::SharedChatContextEntity entity,
                                                          plan::PlanEventSender sender, plan::RunHandle run) override {
        (void)context;
        (void)entity;
        (void)run;
        std::size_t sent = 0;
        for (const auto& m : messages) {
            co_await sender->send_message(m);
            ++sent;
            if (taken) most_ahead = std::max(most_ahead, sent - std::min(sent, taken->load()));
        }
        co_return result;
    }
};

class TaskCycleTest : public dal_test::AgentDbSuite<TaskCycleTest> {
protected:
    void SetUp() override {
        ASSERT_TRUE(db_);
        ASSERT_TRUE(run(db_->execute_sql("DELETE FROM task")));
        ASSERT_TRUE(run(db_->execute_sql("DELETE FROM agent_run")));
        plans = std::make_shared<ScriptedPlans>();
        service = std::make_shared<TaskServiceV2Impl>(std::make_shared<TaskRepositoryImpl>(*db_), plans, nullptr,
                                                      nullptr, std::make_shared<agent_run::AgentRunRepositoryImpl>(*db_));
        entity = std::make_shared<RecordingEntity>();
        entity->input->chat_session_id = "s1";
        entity->input->message_id = "m1";
    }
    std::optional<std::string> stored_status(const std::string& task_id) {
        auto row = run(db_->query_first_row(dal::Statement{"SELECT status FROM task WHERE task_id = ?", {task_id}}));
        if (!row || !*row) return std::nullopt;
        return (*row)->get_text("status");
    }
    std::shared_ptr<ScriptedPlans> plans;
    std::shared_ptr<TaskServiceV2Impl> service;
    std::shared_ptr<RecordingEntity> entity;
};

TEST_F(TaskCycleTest, NoFolderSendsTheOpenFolderItemPausesAndLeavesNoErrorReply) {
    auto done = run(service->execute_task("t-x", entity));
    ASSERT_TRUE(done) << task::display_text(done.error());
    EXPECT_EQ(done->status, TaskStatus::project_not_found);
    ASSERT_EQ(entity->sent.size(), 1u);
    EXPECT_EQ(entity->sent[0].tool_call_info.name, "open_folder");
    EXPECT_EQ(entity->paused, 1);
    EXPECT_FALSE(entity->finished);
    EXPECT_EQ(stored_status(done->task_id), "none");
    EXPECT_EQ(TaskMessageRegistry::instance().find("t-x"), nullptr);
}

TEST_F(TaskCycleTest, LocalRunRelaysInOrderStoresTheRootRunAndCompletes) {
    entity->input->agent_context.workspace_folders = std::vector<std::string>{"/w"};
    plans->messages = {plan_message("a", "first"), plan_message("b", "second")};
    auto done = run(service->execute_task("ignored", entity));
    ASSERT_TRUE(done);
    EXPECT_EQ(done->status, TaskStatus::completed);
    ASSERT_EQ(entity->sent.size(), 2u);
    EXPECT_EQ(entity->sent[0].thought, "first");
    EXPECT_EQ(entity->sent[1].thought, "second");
    ASSERT_TRUE(entity->finished && entity->finished->has_value());
    EXPECT_EQ((**entity->finished).at("messages").as_array().size(), 2u);
    EXPECT_EQ(stored_status(done->task_id), "completed");
    auto run_row = run(db_->query_first_row(
        dal::Statement{"SELECT agent_run_id, parent_run_id FROM agent_run WHERE agent_run_id = ?", {done->task_id}}));
    ASSERT_TRUE(run_row && *run_row);
    EXPECT_FALSE((*run_row)->get_text("parent_run_id"));
    // The store registered under the caller's id is gone although the task's own id differs.
    EXPECT_EQ(TaskMessageRegistry::instance().find("ignored"), nullptr);
}

// Each message holds its plan item whole (a streamed answer up to its latest token): a plan loop
// that outruns the turn waits for room instead of piling up a copy for every token.
TEST_F(TaskCycleTest, APlanLoopThatOutrunsTheTurnWaitsForRoom) {
    entity->input->agent_context.workspace_folders = std::vector<std::string>{"/w"};
    entity->hold_first = 300ms;
    std::string thought;
    for (int i = 0; i < 200; ++i) plans->messages.push_back(plan_message("a", thought += "word "));
    plans->taken = &entity->taken;
    auto done = run(service->execute_task("t-burst", entity));
    ASSERT_TRUE(done);
    EXPECT_EQ(done->status, TaskStatus::completed);
    ASSERT_EQ(entity->sent.size(), 200u);
    EXPECT_EQ(entity->sent.back().thought, thought);
    EXPECT_LE(plans->most_ahead, 20u);
}

TEST_F(TaskCycleTest, FailedRunFinishesTheTurnWithTheErrorStatus) {
    entity->type = AgentType::chat;  // needs no folder
    plans->result = std::unexpected(TaskExecError::system("guideline pass is not available"));
    auto done = run(service->execute_task("t-f", entity));
    ASSERT_TRUE(done);
    EXPECT_EQ(done->status, TaskStatus::failed);
    ASSERT_TRUE(entity->finished && !entity->finished->has_value());
    EXPECT_EQ(entity->finished->error().code, 1000000);
    EXPECT_EQ(entity->finished->error().message, "guideline pass is not available");
    EXPECT_EQ(stored_status(done->task_id), "created");  // a failed step is not written back

    // The run id is the task id: a second run of the same task (a resume) keeps that root run and
    // runs to its own end.
    auto again = run(service->execute_task(done->task_id, entity));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, TaskStatus::failed);
    EXPECT_EQ(entity->finished->error().message, "guideline pass is not available");
    auto rows = run(db_->query_first_row(
        dal::Statement{"SELECT COUNT(*) AS n FROM agent_run WHERE agent_run_id = ?", {done->task_id}}));
    ASSERT_TRUE(rows && *rows);
    EXPECT_EQ((*rows)->get_int("n"), 1);
}

TEST_F(TaskCycleTest, V3TypesGoToTheV3AgentAndReportItsError) {
    entity->type = AgentType::chat_v3;
    auto done = run(service->execute_task("t-v3", entity));
    ASSERT_TRUE(done);
    EXPECT_EQ(done->status, TaskStatus::failed);
    ASSERT_TRUE(entity->finished && !entity->finished->has_value());
    EXPECT_EQ(entity->finished->error().message, "AgentV3Service::run_task is not available");
}

TEST_F(TaskCycleTest, ARunWithoutTaskInputLeavesNoRegisteredStore) {
    entity->input = nullptr;
    auto done = run(service->execute_task("t-none", entity));
    ASSERT_FALSE(done);
    EXPECT_EQ(TaskMessageRegistry::instance().find("t-none"), nullptr);
}

}  // namespace
