// The dispatch of a turn: the strategy picked by message type and local flag, the race against
// the stop signal, the release of the session's run slot and the one closing call on the entity.
#include "recording_entity.hpp"

#include "corvo/base/runtime.hpp"
#include "corvo/base/task_set.hpp"
#include "corvo/base/trace.hpp"
#include "domain/chat/chat_dispatch.hpp"
#include "domain/chat/general_chat_service.hpp"
#include "domain/task/task_service.hpp"
#include "handler/status.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <stdexcept>

namespace corvo::chat {
namespace {

task::TaskRecord task_with_id(std::string id) {
    task::TaskRecord t;
    t.task_id = std::move(id);
    return t;
}

using test::RecordingEntity;

// What a fake strategy does when it is run.
struct Script {
    enum class Act { succeed, fail, stop_then_hang, user_stopped, throw_error } act = Act::succeed;
    base::CancellationToken stop;  // cancelled by stop_then_hang
};

boost::asio::awaitable<void> hang() {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
    co_await timer.async_wait(boost::asio::use_awaitable);
}

class FakeGeneralChat final : public GeneralChatService {
public:
    Script script;
    std::vector<std::string> calls;
    bool abandoned = true;  // cleared when a run reaches its end
    std::function<bool()> probe;  // asked once per run
    std::vector<bool> probed;

    boost::asio::awaitable<std::expected<void, GeneralChatError>> chat(SharedChatContextEntity) override {
        calls.push_back("chat");
        if (probe) probed.push_back(probe());
        auto done = co_await run();
        co_return done;
    }
    boost::asio::awaitable<std::expected<void, GeneralChatError>> cloud_chat(SharedChatContextEntity) override {
        calls.push_back("cloud_chat");
        auto done = co_await run();
        co_return done;
    }

private:
    boost::asio::awaitable<std::expected<void, GeneralChatError>> run() {
        switch (script.act) {
            case Script::Act::fail: co_return std::unexpected(GeneralChatError::with_code(4000003, "quota"));
            case Script::Act::stop_then_hang:
                script.stop.cancel();
                co_await hang();
                break;
            case Script::Act::throw_error: throw std::runtime_error("boom");
            default: break;
        }
        abandoned = false;
        co_return std::expected<void, GeneralChatError>{};
    }
};

class FakeTasks final : public task::TaskServiceV2 {
public:
    Script script;
    std::vector<std::string> calls;

    boost::asio::awaitable<std::expected<task::TaskRecord, task::TaskExecError>> create(
        std::shared_ptr<const agent_v3::GenTaskContext>) override {
        co_return task_with_id("t-new");
    }
    boost::asio::awaitable<std::expected<task::TaskRecord, task::TaskExecError>> create_nx(
        std::shared_ptr<const agent_v3::GenTaskContext>) override {
        co_return task_with_id("t-new");
    }
    // Both strategies share the body; the call names which one ran.
    boost::asio::awaitable<std::expected<task::TaskRecord, task::TaskExecError>> execute_task(
        std::string task_id, SharedChatContextEntity) override {
        calls.push_back("task:" + task_id);
        if (script.act == Script::Act::user_stopped) co_return std::unexpected(task::TaskExecError::user_stopped());
        if (script.act == Script::Act::fail) co_return std::unexpected(task::TaskExecError::system("disk"));
        co_return task_with_id(task_id);
    }
};

// The cloud strategy as a type of its own, so the test sees which service ran.
class FakeCloudTasks final : public task::CloudTaskService {
public:
    std::vector<std::string> calls;
    boost::asio::awaitable<std::expected<task::TaskRecord, task::TaskExecError>> execute_task(
        std::string task_id, SharedChatContextEntity) override {
        calls.push_back("cloud:" + task_id);
        co_return task_with_id(task_id);
    }
};

class Dispatch : public ::testing::Test {
protected:
    ChatRunStateMap map;
    std::shared_ptr<FakeGeneralChat> general = std::make_shared<FakeGeneralChat>();
    std::shared_ptr<FakeTasks> local = std::make_shared<FakeTasks>();
    std::shared_ptr<FakeCloudTasks> cloud = std::make_shared<FakeCloudTasks>();
    std::shared_ptr<RecordingEntity> entity = std::make_shared<RecordingEntity>();

    ChatStrategies strategies() {
        return {general, local, cloud, [](ChatServiceError e) { return handler::chat_error_to_status(std::move(e)); }};
    }

    // What the chat start hands to dispatch beside the entity.
    struct Turn {
        ChatMessageType type;
        std::optional<std::string> task_id;
        RunClaim claim;
    };

    Turn turn(ChatMessageType type, bool is_local, std::optional<std::string> task_id = std::nullopt) {
        auto claim = claim_session(map, entity->session, entity->reply_to);
        EXPECT_TRUE(claim);
        entity->local = is_local;
        return Turn{type, std::move(task_id), std::move(*claim)};
    }

    void run(ChatStrategies s, Turn t) {
        boost::asio::io_context io;
        boost::asio::co_spawn(io, chat_dispatch_thread(std::move(s), entity, t.type, std::move(t.task_id), std::move(t.claim)),
                              boost::asio::detached);
        io.run();
    }

    void start(base::TaskSet& tasks, Turn t, std::optional<boost::asio::any_io_executor> beside = std::nullopt) {
        dispatch(tasks, strategies(), entity, t.type, std::move(t.task_id), std::move(t.claim), std::move(beside));
    }

    std::string slot() {
        auto s = map.get(entity->session);
        if (!s) return "absent";
        if (auto id = s->running_message_id()) return "running:" + *id;
        return s->is_idle() ? "idle" : "cancelling";
    }
};

TEST_F(Dispatch, EachStrategyByMessageTypeAndLocalFlag) {
    struct Case {
        ChatMessageType type;
        bool is_local;
        std::vector<std::string> general_calls, local_calls, cloud_calls;
    };
    const Case cases[] = {
        {ChatMessageType::chat, true, {"chat"}, {}, {}},
        {ChatMessageType::chat, false, {"cloud_chat"}, {}, {}},
        {ChatMessageType::task, true, {}, {"task:t1"}, {}},
        {ChatMessageType::task, false, {}, {}, {"cloud:t1"}},
    };
    for (const auto& c : cases) {
        general = std::make_shared<FakeGeneralChat>();
        local = std::make_shared<FakeTasks>();
        cloud = std::make_shared<FakeCloudTasks>();
        entity = std::make_shared<RecordingEntity>();
        entity->task_input = std::make_shared<agent_v3::GenTaskContext>();
        run(strategies(), turn(c.type, c.is_local, std::string("t1")));
        EXPECT_EQ(general->calls, c.general_calls);
        EXPECT_EQ(local->calls, c.local_calls);
        EXPECT_EQ(cloud->calls, c.cloud_calls);
        // Success closes nothing more: the strategy finished the turn itself.
        EXPECT_EQ(entity->recorded(), (std::vector<std::string>{"initial"}));
        EXPECT_EQ(slot(), "idle");
    }
}

TEST_F(Dispatch, FailuresFinishTheTurnWithTheirStatus) {
    struct Case {
        std::string name;
        ChatMessageType type;
        bool with_task_input;
        std::optional<std::string> task_id;
        Script::Act act;
        std::string closing;
    };
    const Case cases[] = {
        {"general message", ChatMessageType::general, false, std::nullopt, Script::Act::succeed,
         "finish:2000000:[chat] system error: not respond with task type"},
        {"chat strategy error", ChatMessageType::chat, false, std::nullopt, Script::Act::fail, "finish:4000003:quota"},
        {"task strategy error", ChatMessageType::task, true, "t1", Script::Act::fail,
         "finish:1000000:disk"},
        {"task without input", ChatMessageType::task, false, "t1", Script::Act::succeed,
         "finish:2000000:[chat] system error: task message without task input"},
        {"task without id", ChatMessageType::task, true, std::nullopt, Script::Act::succeed,
         "finish:2000000:[chat] system error: task message without task id"},
        {"strategy throws", ChatMessageType::chat, false, std::nullopt, Script::Act::throw_error,
         "finish:2000000:[chat] system error: chat strategy failed: boom"},
    };
    for (const auto& c : cases) {
        general = std::make_shared<FakeGeneralChat>();
        general->script.act = c.act;
        local = std::make_shared<FakeTasks>();
        local->script.act = c.act;
        entity = std::make_shared<RecordingEntity>();
        if (c.with_task_input) entity->task_input = std::make_shared<agent_v3::GenTaskContext>();
        run(strategies(), turn(c.type, true, c.task_id));
        EXPECT_EQ(entity->recorded(), (std::vector<std::string>{"initial", c.closing})) << c.name;
        EXPECT_EQ(slot(), "idle") << c.name;
        // The next message of the session is accepted.
        EXPECT_TRUE(claim_session(map, entity->session, "next")) << c.name;
    }
}

TEST_F(Dispatch, StandInStrategiesFailWithASystemErrorNamingThem) {
    struct Case {
        ChatMessageType type;
        bool is_local;
        std::string text;
    };
    const Case cases[] = {
        {ChatMessageType::chat, true, "GeneralChatService::chat is not available"},
        {ChatMessageType::chat, false, "GeneralChatService::cloud_chat is not available"},
        {ChatMessageType::task, true, "TaskServiceV2::execute_task is not available"},
        {ChatMessageType::task, false, "CloudTaskService::execute_task is not available"},
    };
    ChatStrategies stand_ins{std::make_shared<UnavailableGeneralChatService>(),
                             std::make_shared<task::UnavailableTaskServiceV2>(),
                             std::make_shared<task::UnavailableCloudTaskService>(),
                             [](ChatServiceError e) { return handler::chat_error_to_status(std::move(e)); }};
    for (const auto& c : cases) {
        entity = std::make_shared<RecordingEntity>();
        entity->task_input = std::make_shared<agent_v3::GenTaskContext>();
        run(stand_ins, turn(c.type, c.is_local, std::string("t1")));
        EXPECT_EQ(entity->recorded(),
                  (std::vector<std::string>{"initial", "finish:2000000:[chat] system error: " + c.text}));
        EXPECT_EQ(slot(), "idle");
    }
}

TEST_F(Dispatch, AStopDuringTheStrategyAbandonsItAndCancelsTheTurn) {
    auto t = turn(ChatMessageType::chat, true);
    general->script.act = Script::Act::stop_then_hang;
    // The stop operation's signal: through the session's run state, with the running message.
    general->script.stop = t.claim.token();
    run(strategies(), std::move(t));
    EXPECT_TRUE(general->abandoned);
    EXPECT_EQ(entity->recorded(), (std::vector<std::string>{"initial", "cancel:user cancelled or disconnected"}));
    EXPECT_EQ(slot(), "idle");
}

TEST_F(Dispatch, AStopRequestedThroughTheRunStateEndsTheRunAndFreesTheSession) {
    auto t = turn(ChatMessageType::chat, true);
    request_session_cancel(map, entity->session, entity->reply_to);
    EXPECT_EQ(slot(), "cancelling");
    general->script.act = Script::Act::stop_then_hang;  // never finishes on its own
    run(strategies(), std::move(t));
    EXPECT_EQ(entity->recorded(), (std::vector<std::string>{"initial", "cancel:user cancelled or disconnected"}));
    EXPECT_EQ(slot(), "idle");
    EXPECT_TRUE(claim_session(map, entity->session, entity->reply_to));
}

TEST_F(Dispatch, AUserStopOfATaskIsACancellationNotAFailure) {
    entity->task_input = std::make_shared<agent_v3::GenTaskContext>();
    local->script.act = Script::Act::user_stopped;
    run(strategies(), turn(ChatMessageType::task, true, std::string("t1")));
    EXPECT_EQ(entity->recorded(), (std::vector<std::string>{"initial", "cancel:user cancelled or disconnected"}));
}

TEST_F(Dispatch, ANewerMessageKeepsTheSlotWhenTheOlderTurnEnds) {
    auto older = turn(ChatMessageType::chat, true);
    auto newer = claim_session(map, entity->session, "m2");
    ASSERT_TRUE(newer);
    general->script.act = Script::Act::stop_then_hang;  // the pre-emption already cancelled the token
    run(strategies(), std::move(older));
    EXPECT_EQ(slot(), "running:m2");
}

TEST_F(Dispatch, TheRunReleasesTheMessageItHoldsAfterANewTurnInTheStream) {
    auto t = turn(ChatMessageType::chat, true);
    move_session_run(map, entity->session, "m2");  // the next turn of the same stream
    run(strategies(), std::move(t));
    EXPECT_EQ(slot(), "idle");
}

TEST_F(Dispatch, DispatchOwnsTheTurnTaskUntilItEnds) {
    base::TaskSet tasks("[test]");
    base::set_span_recording(true);
    start(tasks, turn(ChatMessageType::chat, true));
    ASSERT_TRUE(tasks.wait_idle(std::chrono::seconds(30)));
    // The turn's task ran inside the "dispatch" span, which ended with it.
    const auto spans = base::recorded_spans();
    base::set_span_recording(false);
    EXPECT_EQ(std::count_if(spans.begin(), spans.end(), [](const auto& s) { return s.name == "dispatch"; }), 1);
    EXPECT_EQ(general->calls, (std::vector<std::string>{"chat"}));
    EXPECT_EQ(entity->recorded(), (std::vector<std::string>{"initial"}));
    EXPECT_EQ(slot(), "idle");
}

TEST_F(Dispatch, GivenTheReadersStrandTheTurnRunsOnItElseOnAStrandOfItsOwn) {
    base::TaskSet tasks("[test]");
    auto reader = boost::asio::make_strand(base::task_runtime().executor());
    general->probe = [reader] { return reader.running_in_this_thread(); };
    start(tasks, turn(ChatMessageType::chat, true), boost::asio::any_io_executor(reader));
    ASSERT_TRUE(tasks.wait_idle(std::chrono::seconds(30)));
    start(tasks, turn(ChatMessageType::chat, true));
    ASSERT_TRUE(tasks.wait_idle(std::chrono::seconds(30)));
    EXPECT_EQ(general->probed, (std::vector<bool>{true, false}));
}

}  // namespace
}  // namespace corvo::chat
