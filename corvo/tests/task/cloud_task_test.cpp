// Cloud tasks over a real agent database: the run switches the environment forces, the cycle's log
// lines, a run's relay and background jobs, its root agent run, and what a stopped run cancels and
// stores.

#include "domain/agent_run/agent_run_repository.hpp"
#include "domain/agent_v3/types/gen_task_context.hpp"
#include "domain/task/task_messages.hpp"
#include "domain/task/task_repository.hpp"
#include "domain/records/task/task_exec_error_text.hpp"
#include "domain/records/task/task_error_status.hpp"
#include "domain/task/task_service_v2.hpp"
#include "domain/task/cloud_task_service.hpp"
#include "domain/adapter/gateway_llm_adapter.hpp"

#include "../dal/suite_database.hpp"
#include "corvo/base/log.hpp"
#include "agent_v3/history_fakes.hpp"
#include "support/chat_context_fake.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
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

TEST(CloudTask, RunSwitchesAreForcedByTheEnvironmentUnlessTheTurnTurnsThemOff) {
    model::CustomModel model;
    // The two flags get opposite values, so a result that mixed them up or ignored the model would
    // show.
    model::ConfigExtraConfig flags;
    flags.native_function_call = false;
    flags.parallel_tool_calling = true;
    model.function_extra_config = flags;
    ::unsetenv("VEMO_FORCE_NATIVE_FUNCTION_CALL");
    ::unsetenv("VEMO_FORCE_PARALLEL_TOOL_CALLING");
    // With both variables unset and neither optional given, the model's own flags come through:
    // false and true.
    auto plain = cloud_run_switches(false, std::nullopt, std::nullopt, model);
    EXPECT_FALSE(plain.native_function_call);
    EXPECT_TRUE(plain.parallel_tool_calling);
    // An optional that is given replaces the model's flag. Both are the reverse of the model's
    // here, so each result has to flip.
    auto planned = cloud_run_switches(false, true, false, model);
    EXPECT_TRUE(planned.native_function_call);
    EXPECT_FALSE(planned.parallel_tool_calling);
    ::setenv("VEMO_FORCE_NATIVE_FUNCTION_CALL", "1", 1);
    // The variable set to "1" wins even over an explicit false.
    EXPECT_TRUE(cloud_run_switches(false, false, std::nullopt, model).native_function_call);
    // A true first argument turns both switches off, against the variable, both optionals and the
    // model's parallel flag.
    auto off = cloud_run_switches(true, true, true, model);
    EXPECT_FALSE(off.native_function_call);
    EXPECT_FALSE(off.parallel_tool_calling);
    ::setenv("VEMO_FORCE_NATIVE_FUNCTION_CALL", "false", 1);
    // Being set is not enough to force the switch: the value "false" leaves the model's own false
    // in place.
    EXPECT_FALSE(cloud_run_switches(false, std::nullopt, std::nullopt, model).native_function_call);
    ::unsetenv("VEMO_FORCE_NATIVE_FUNCTION_CALL");

    // Most names lose their "_v3" ending, also after "_with_mcp"; "vond_builder" is renamed
    // outright. The last two pairs check that a name without a mapping passes through unchanged.
    const std::vector<std::pair<std::string, std::string>> names{
        {"vond_builder", "ui_builder"}, {"builder_v3", "builder"}, {"builder_with_mcp_v3", "builder_with_mcp"},
        {"chat_v3", "chat"}, {"custom_v3", "custom"}, {"builder", "builder"}, {"my-agent", "my-agent"}};
    for (const auto& [from, to] : names) EXPECT_EQ(base_agent_type_name(from), to) << from;
}

// The turn of a cloud task: its own stop token, its messages recorded.
class CloudEntity final : public corvo::testing::ChatContextEntityFake {
public:
    // The test stops a run by cancelling this token; the run itself is handed children of it.
    base::CancellationToken token;
    std::shared_ptr<agent_v3::GenTaskContext> input = std::make_shared<agent_v3::GenTaskContext>();
    std::vector<chat::ChatPlanItemEventPayload> sent;
    // Empty until the turn is finished. After that it holds either success or the error the turn
    // ended with, so tests check both that it is set and which of the two it holds.
    std::optional<chat::TurnOutcome> finished;
    // Guards `sent`, which the run appends to on a runtime thread while the test thread polls the
    // count.
    std::mutex m;

    void on_plan_item(chat::ChatPlanItemEventPayload payload) {
        std::lock_guard lock(m);
        sent.push_back(std::move(payload));
    }
    // For use while a run is in flight. Reading `sent` directly is left until the run has ended.
    std::size_t sent_count() {
        std::lock_guard lock(m);
        return sent.size();
    }
    // Keeps the event payload and drops the content update, which no test here looks at.
    boost::asio::awaitable<void> send_plan_item(chat::ChatPlanItemEventPayload payload,
                                                chat::TypedMessageContent update) override {
        (void)update;
        on_plan_item(std::move(payload));
        co_return;
    }
    boost::asio::awaitable<void> finish(chat::TurnOutcome outcome) override {
        finished = std::move(outcome);
        co_return;
    }
    AgentType type = AgentType::chat;
    AgentType agent_type() const override { return type; }
    base::CancellationToken child_cancellation_token() const override { return token.child(); }
    // Hands out the same object on each call, so the ids a test sets before the run are the ones
    // the run reads.
    std::shared_ptr<agent_v3::GenTaskContext> gen_task_context() const override { return input; }
};

// Flags its end however its coroutine ends (finished or destroyed by a cancellation).
struct EndFlag {
    // Shared with the test, so the flag can still be read after the coroutine's frame is gone.
    std::shared_ptr<std::atomic<bool>> ended;
    ~EndFlag() { ended->store(true); }
};

// Like a poller, the job holds the task.
boost::asio::awaitable<plan::JobResult> background_job(std::shared_ptr<std::atomic<bool>> ended,
                                                       base::CancellationToken release, plan::SharedTaskEntity task) {
    (void)task;
    // Lives in the coroutine's frame, so it must be made before the wait below. A job that was
    // never started does not get here and leaves the flag false.
    EndFlag flag{ended};
    // Holds the job open until the test cancels `release`. Tests that do not study the waiting
    // cancel it before the run, so the job does not delay them.
    co_await release.cancelled();
    co_return plan::JobResult{};
}

// A loop that sends one plan item, starts one background job, then ends or waits for the stop.
class OneItemPlans final : public plan::SimplePlanService {
public:
    bool hang = false;
    // No test cancels this token, so a loop waiting on it goes on until the run itself is stopped.
    base::CancellationToken never;
    base::CancellationToken release_job;  // the job ends by itself once cancelled
    std::shared_ptr<std::atomic<bool>> job_ended = std::make_shared<std::atomic<bool>>(false);
    // Atomic because the run counts on a runtime thread and the test reads from its own.
    std::atomic<int> interrupts{0};
    boost::asio::awaitable<plan::LoopResult> do_create_cloud_agent_task(plan::PlanContext,
                                                                        chat::SharedChatContextEntity,
                                                                        plan::TurnMessageSender sender,
                                                                        plan::SharedTaskEntity task) override {
        chat::MessagePlanItem item;
        item.id = "item-1";
        // A v3 name on purpose: the relay test expects it to reach the turn as "builder".
        item.agent_id = "builder_v3";
        item.thought = "working";
        plan::TurnOutput out{chat::make_message_info(std::move(item))};
        co_await sender.send(std::move(out));
        // Not awaited here: the loop can return while the job is still waiting, which is what lets
        // a test see whether the run waits for it.
        task->jobs().spawn(background_job(job_ended, release_job, task));
        if (hang) co_await never.cancelled();
        co_return plan::LoopResult{};
    }
    boost::asio::awaitable<plan::LoopResult> start_loop(plan::PlanContext, chat::SharedChatContextEntity,
                                                        plan::TurnMessageSender, plan::SharedTaskEntity) override {
        co_return plan::LoopResult{};
    }
    boost::asio::awaitable<std::expected<plan::AgentInboxPollingResult, task::TaskExecError>> handle_agent_inbox_stream(
        plan::PlanContext, chat::SharedChatContextEntity, plan::TurnMessageSender, plan::SharedTaskEntity,
        adapter::LLMEventStream, std::string) override {
        co_return plan::AgentInboxPollingResult{};
    }
    boost::asio::awaitable<void> interrupt_task(chat::SharedChatContextEntity, plan::SharedTaskEntity) override {
        ++interrupts;
        co_return;
    }
    boost::asio::awaitable<void> notify_turn_history_change(chat::SharedChatContextEntity,
                                                            plan::SharedTaskEntity) override {
        co_return;
    }
    boost::asio::awaitable<plan::OpenedStream> start_agent_gen_plan(plan::PlanContext, chat::SharedChatContextEntity,
                                                                    plan::TurnStepRequest,
                                                                    plan::SharedTaskEntity) override {
        co_return std::unexpected(task::TaskExecError::system("unused"));
    }
    http::HTTPClient agent_client(const chat::AgentContext& context) const override {
        return adapter::new_gateway_client(context);
    }
};

class CloudTaskTest : public dal_test::AgentDbSuite<CloudTaskTest> {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so a missing database is not
        // dereferenced below.
        ASSERT_TRUE(db_);
        // Both tables start empty, so the status and count queries of a test see rows of its own
        // runs.
        ASSERT_TRUE(run(db_->execute_sql("DELETE FROM task")));
        ASSERT_TRUE(run(db_->execute_sql("DELETE FROM agent_run")));
        // New for each test, since a cancelled token, a raised flag or an interrupt count would
        // carry over into the next one.
        plans = std::make_shared<OneItemPlans>();
        // The null is the history. The placeholder test builds its own service with a recording
        // one in that position.
        service = std::make_shared<CloudTaskServiceImpl>(std::make_shared<TaskRepositoryImpl>(*db_), plans, nullptr,
                                                         std::make_shared<agent_run::AgentRunRepositoryImpl>(*db_));
        entity = std::make_shared<CloudEntity>();
        entity->input->chat_session_id = "s1";
        entity->input->message_id = "m1";
        entity->input->user_message_id = "u1";
    }
    std::string status_of(const std::string& task_id) {
        auto row = run(db_->query_first_row(dal::Statement{"SELECT status FROM task WHERE task_id = ?", {task_id}}));
        if (!row || !*row) return "<none>";
        return (*row)->get_text("status").value_or("<null>");
    }
    std::shared_ptr<OneItemPlans> plans;
    std::shared_ptr<CloudTaskServiceImpl> service;
    std::shared_ptr<CloudEntity> entity;
};

TEST_F(CloudTaskTest, ARunRelaysItsItemsWaitsForItsBackgroundJobsAndCompletes) {
    // The release has to come from another thread, because run() blocks this one until the task
    // ends. The delay gives the loop time to return first, leaving the job as what holds the run
    // open.
    std::thread release([&] {
        std::this_thread::sleep_for(50ms);
        plans->release_job.cancel();
    });
    auto done = run(service->execute_task("t", entity));
    // Joined before the first ASSERT: a failed ASSERT returns from the test, and destroying a
    // thread that is still joinable terminates the program.
    release.join();
    ASSERT_TRUE(done) << task::display_text(done.error());
    EXPECT_EQ(done->status, TaskStatus::completed);
    EXPECT_TRUE(plans->job_ended->load());  // waited for before the task ended
    ASSERT_GE(entity->sent.size(), 1u);
    EXPECT_EQ(entity->sent[0].agent_id, std::optional<std::string>("builder"));
    // Looked up by the id the run returned rather than by the "t" passed in.
    EXPECT_EQ(status_of(done->task_id), "completed");
    EXPECT_TRUE(entity->finished && *entity->finished);
    EXPECT_EQ(plans->interrupts.load(), 0);
}

// The observer is installed as a plain function pointer and can capture nothing, so its lines and
// their lock live at namespace scope.
std::mutex cloud_cycle_mutex;
std::vector<std::string> cloud_cycle_lines;
void observe_cloud_cycle(spdlog::level::level_enum, std::string_view text) {
    // Lines of other components are dropped here, before the lock is taken.
    if (!text.starts_with("[CloudTaskService]")) return;
    std::lock_guard lock(cloud_cycle_mutex);
    cloud_cycle_lines.emplace_back(text);
}

// The cloud cycle logs its steps as the local one does, under its own tag.
TEST_F(CloudTaskTest, TheCycleLogsEachStepUnderItsTag) {
    plans->release_job.cancel();
    base::set_log_observer(&observe_cloud_cycle);
    auto done = run(service->execute_task("t-logged", entity));
    // Taken off before the first ASSERT, so a failed run cannot leave the observer installed for
    // later tests.
    base::set_log_observer(nullptr);
    ASSERT_TRUE(done) << task::display_text(done.error());
    // In the order they must appear. The task is processed twice: with no status it gets created,
    // and once Created it goes on to be run.
    const std::vector<std::string> expected = {
        "[CloudTaskService] register callback start",       "[CloudTaskService] register task messages",
        "[CloudTaskService] generate start",                "[CloudTaskService] process task start, status None",
        "[CloudTaskService] create task start",             "[CloudTaskService] process task start, status Created",
        "[CloudTaskService] init ioc container",            "[CloudTaskService] handled enable list",
    };
    // Keeps the expected lines in the order logged. Another line under the tag is ignored, but a
    // missing, repeated or reordered step fails the comparison: "generate start" logged twice
    // would give nine lines against eight.
    std::vector<std::string> seen;
    {
        std::lock_guard lock(cloud_cycle_mutex);
        for (const auto& line : cloud_cycle_lines)
            if (std::find(expected.begin(), expected.end(), line) != expected.end()) seen.push_back(line);
    }
    EXPECT_EQ(seen, expected);
}

// The root agent run's id is the task id: a second run of the same task (a resume) keeps that
// run instead of failing on its key.
TEST_F(CloudTaskTest, ASecondRunOfATaskKeepsItsRootAgentRun) {
    // Stays cancelled for both runs, so neither is held up by its job.
    plans->release_job.cancel();
    auto first = run(service->execute_task("t-again", entity));
    ASSERT_TRUE(first) << task::display_text(first.error());
    // As after a crash mid-run: the task is still to be executed.
    ASSERT_TRUE(run(db_->execute_statement(dal::Statement{"UPDATE task SET status = 'created' WHERE task_id = ?", {first->task_id}})));
    // Passes the id the first run returned, so this run finds the stored row instead of creating
    // another task.
    auto second = run(service->execute_task(first->task_id, entity));
    ASSERT_TRUE(second) << task::display_text(second.error());
    EXPECT_EQ(second->status, TaskStatus::completed);
    auto rows = run(db_->query_first_row(
        dal::Statement{"SELECT COUNT(*) AS n FROM agent_run WHERE agent_run_id = ?", {first->task_id}}));
    ASSERT_TRUE(rows && *rows);
    // Zero would mean the root run was not stored under the task's id, and more than one that the
    // second run added its own.
    EXPECT_EQ((*rows)->get_int("n"), 1);
}

// A stopped run ends its background jobs before it ends (they would otherwise outlive the task),
// interrupts the task once and finishes the turn with the stop's status.
TEST_F(CloudTaskTest, AStoppedRunCancelsAndAwaitsItsBackgroundJobs) {
    plans->hang = true;
    // Spawned instead of passed to run(), so this thread stays free to cancel while the run is in
    // flight.
    auto running = boost::asio::co_spawn(base::task_runtime().executor(), service->execute_task("t", entity),
                                         boost::asio::use_future);
    // The first item shows that the loop is under way, so the stop hits a running task. The wait
    // is bounded: after ten seconds the test cancels anyway.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (entity->sent_count() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    entity->token.cancel();
    auto done = running.get();
    // A stopped run still returns a task rather than an error; the stop shows in its failed
    // status.
    ASSERT_TRUE(done);
    EXPECT_EQ(done->status, TaskStatus::failed);
    // `release_job` has not been cancelled yet, so the job cannot have ended by itself: the stop
    // must have ended it.
    EXPECT_TRUE(plans->job_ended->load());
    EXPECT_EQ(plans->interrupts.load(), 1);
    // Two checks in one: the turn was finished at all, and with an error.
    ASSERT_TRUE(entity->finished && !*entity->finished);
    EXPECT_EQ(entity->finished->error().code, serialize_task_error(TaskExecError::user_stopped()).code);
    plans->release_job.cancel();
}

// The placeholder answers a stop stores: their ids, kind and role.
class StopHistory final : public agent_v3_test::RecordedHistory {
public:
    StopHistory() : RecordedHistory(nullptr) {}
    std::vector<std::string> saved;
    boost::asio::awaitable<std::optional<history_v2::HistoryV2Entity>> save_exception_message(
        chat::AgentContext, chat::SharedTurnFacts, std::string message_id, std::string user_message_id,
        history_v2::ExceptionKind kind, bool assistant_role, std::optional<std::string> agent_run_id) override {
        // The base class's mutex, which the test also takes before it reads `saved`.
        std::lock_guard lock(mutex);
        saved.push_back(message_id + "/" + user_message_id + " kind " + std::to_string(static_cast<int>(kind)) +
                        (assistant_role ? " assistant" : " user") + " run " + agent_run_id.value_or("<none>"));
        co_return std::nullopt;
    }
};

// A stopped run of a v2 agent stores one placeholder answer for its turn; a v3 agent's run (its
// history is the agent server's) stores none. Both interrupt the task once.
TEST_F(CloudTaskTest, AStoppedRunStoresOnePlaceholderAnswerUnlessItsAgentIsV3) {
    auto history = std::make_shared<StopHistory>();
    // Replaces the service from SetUp to put the history in, but keeps its plans, so the interrupt
    // count runs on across both turns.
    service = std::make_shared<CloudTaskServiceImpl>(std::make_shared<TaskRepositoryImpl>(*db_), plans, history,
                                                     std::make_shared<agent_run::AgentRunRepositoryImpl>(*db_));
    plans->hang = true;
    for (auto [type, turn] : {std::pair{AgentType::chat, "1"}, std::pair{AgentType::chat_v3, "2"}}) {
        // A fresh turn each time: the previous one's token is already cancelled and its `sent` is
        // not empty, which would end the wait below at once.
        entity = std::make_shared<CloudEntity>();
        entity->type = type;
        entity->input->chat_session_id = "s1";
        entity->input->message_id = std::string("m") + turn;
        entity->input->user_message_id = std::string("u") + turn;
        // Taken per turn because the counter is shared: the first stop must bring it from 0 to 1,
        // the second from 1 to 2.
        const int interrupts_before = plans->interrupts.load();
        auto running = boost::asio::co_spawn(base::task_runtime().executor(), service->execute_task(std::string("t") + turn, entity),
                                             boost::asio::use_future);
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (entity->sent_count() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
        entity->token.cancel();
        auto done = running.get();
        ASSERT_TRUE(done);
        EXPECT_EQ(done->status, TaskStatus::failed);
        EXPECT_EQ(plans->interrupts.load(), interrupts_before + 1);
    }
    std::lock_guard lock(history->mutex);
    // One answer after two stopped runs. The next check shows it belongs to the chat turn, since
    // the v3 turn's would start with "m2/u2".
    ASSERT_EQ(history->saved.size(), 1u);
    // Compares the start alone, leaving the agent run id open; the full text is printed on
    // failure.
    EXPECT_TRUE(history->saved[0].starts_with("m1/u1 kind 2 assistant run ")) << history->saved[0];
    plans->release_job.cancel();
}

}  // namespace
