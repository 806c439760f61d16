// The chat service over a real agent database: a chat stored, dispatched and closed; the run
// guard claimed before anything is stored and released on every failure; stop, resume, append and
// the stopped-chat handling.
#include "../chat_message/fixture.hpp"

#include "corvo/base/task_set.hpp"
#include "domain/agent_v3/types/gen_task_context.hpp"
#include "domain/chat/chat_context_entity_impl.hpp"
#include "domain/chat/chat_service.hpp"
#include "domain/chat/turn_task_sets.hpp"
#include "domain/chat/general_chat_service.hpp"
#include "domain/chat_turn/chat_turn_service.hpp"
#include "domain/prompt/chat_builder.hpp"
#include "domain/task/task_service.hpp"
#include "domain/toolcall/toolcall_neighbours.hpp"
#include "framework/core/task_control.hpp"
#include "handler/chat/chat_handler.hpp"
#include "handler/status.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <thread>

namespace chat_message_test {
namespace {

corvo::task::TaskRecord task_with_id(std::string id) {
    corvo::task::TaskRecord t;
    t.task_id = std::move(id);
    return t;
}

namespace chat = corvo::chat;
using chat::ChatServiceError;

class ChatServiceEmptyPromptBuilder final : public corvo::prompt::ChatPromptBuilder {
public:
    boost::asio::awaitable<corvo::prompt::ChatPromptContext> context_builder(chat::AgentContext,
                                                                             corvo::prompt::ChatPromptArgs,
                                                                             corvo::prompt::ChatPromptRequest) const override {
        co_return corvo::prompt::ChatPromptContext{};
    }
};

class RecordingSnapshots final : public corvo::toolcall::AgentSnapshotService {
public:
    std::vector<std::string> finished;  // "<session>/<message>/<project>"
    boost::asio::awaitable<std::expected<void, std::string>> update_snapshot(chat::AgentContext,
                                                                             corvo::toolcall::SnapshotUpdateRequest) override {
        co_return std::expected<void, std::string>{};
    }
    boost::asio::awaitable<void> rollback_snapshot_v2(chat::AgentContext, std::string, std::string, std::string,
                                                      std::string) override {
        co_return;
    }
    boost::asio::awaitable<std::expected<std::vector<corvo::snapshot::AiEditFileDiff>, std::string>>
    get_message_ai_edit_file_diff_list(std::string, std::string, std::string,
                                       std::optional<std::vector<std::string>>) override {
        co_return std::vector<corvo::snapshot::AiEditFileDiff>{};
    }
    boost::asio::awaitable<std::expected<void, std::string>> chat_turn_finish(chat::AgentContext,
                                                                              std::string session, std::string message,
                                                                              std::string project) override {
        finished.push_back(session + "/" + message + "/" + project);
        co_return std::unexpected(std::string("ignored"));
    }
    boost::asio::awaitable<std::expected<void, std::string>> create_new_version(chat::AgentContext, std::string,
                                                                                std::string,
                                                                                std::string message) override {
        std::lock_guard lock(mutex);
        created.push_back(message);
        co_return std::expected<void, std::string>{};
    }
    boost::asio::awaitable<std::expected<std::map<std::string, std::string>, std::string>>
    get_snapshot_id_by_message_ids(std::vector<std::string> ids, std::string, std::string) override {
        if (!snapshot_ids) co_return std::unexpected(std::string("lookup failed"));
        std::map<std::string, std::string> found;
        for (const auto& id : ids)
            if (snapshot_ids->contains(id)) found[id] = snapshot_ids->at(id);
        co_return found;
    }
    std::size_t created_for(const std::string& message) {
        std::lock_guard lock(mutex);
        return static_cast<std::size_t>(std::count(created.begin(), created.end(), message));
    }
    std::mutex mutex;
    std::vector<std::string> created;  // user message ids, in order
    std::optional<std::map<std::string, std::string>> snapshot_ids = std::map<std::string, std::string>{};
};

// A local task strategy that runs until the turn is stopped, or fails task creation on demand.
class WaitingTasks final : public corvo::task::TaskServiceV2 {
public:
    bool fail_create = false;
    std::optional<std::string> run_failure;  // the run fails at once with this text
    std::atomic<int> runs{0};
    std::mutex mutex;
    std::vector<corvo::model::CustomModel> models;  // the model each created task calls, in order
    // Each run's prompt variables, in order: its task input's, then its chat context's.
    std::vector<std::pair<boost::json::object, boost::json::object>> variables;

    // The variables of the `n`th run (from 0), once it has started; none after a wide wait.
    std::optional<std::pair<boost::json::object, boost::json::object>> variables_of_run(std::size_t n) {
        for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
             std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(std::chrono::milliseconds(5))) {
            std::lock_guard lock(mutex);
            if (variables.size() > n) return variables[n];
        }
        return std::nullopt;
    }
    boost::asio::awaitable<std::expected<corvo::task::TaskRecord, corvo::task::TaskExecError>> create(
        std::shared_ptr<const corvo::agent_v3::GenTaskContext> c) override {
        if (c) {
            std::lock_guard lock(mutex);
            models.push_back(c->model_info);
        }
        if (fail_create) co_return std::unexpected(corvo::task::TaskExecError::system("no task"));
        co_return task_with_id(fresh_id("t"));
    }
    boost::asio::awaitable<std::expected<corvo::task::TaskRecord, corvo::task::TaskExecError>> create_nx(
        std::shared_ptr<const corvo::agent_v3::GenTaskContext> c) override {
        auto made = co_await create(std::move(c));
        co_return made;
    }
    boost::asio::awaitable<std::expected<corvo::task::TaskRecord, corvo::task::TaskExecError>> execute_task(
        std::string task_id, chat::SharedChatContextEntity context) override {
        ++runs;
        {
            // Not the entity itself: it holds the turn's stream open.
            std::lock_guard lock(mutex);
            auto input = context->gen_task_context();
            variables.push_back({input ? *input->render_variables : boost::json::object(), *context->render_variables()});
        }
        if (run_failure) co_return std::unexpected(corvo::task::TaskExecError::system(*run_failure));
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
        co_await timer.async_wait(boost::asio::use_awaitable);
        co_return task_with_id(task_id);
    }
};

// The model manager's three chat-selection fields, read under its lock.
struct Selection {
    std::optional<std::string> name;
    std::optional<corvo::model::ModelSmartSelectionMode> mode;
    std::optional<corvo::agent_v3::AgentType> type;
};
boost::asio::awaitable<Selection> selection_of(corvo::model::SharedModelManager& manager) {
    auto guard = co_await manager.read();
    co_return Selection{guard->current_config_name, guard->mode_type, guard->agent_type};
}

// The name of the next item of a stream: the event's name, or "error:<code>:<message>"; none at its end.
boost::asio::awaitable<std::optional<std::string>> next_item(chat::ChatStreamReceiver& receiver) {
    std::optional<chat::ChatStreamItem> item = co_await receiver.recv();
    if (!item) co_return std::nullopt;
    if (const auto* error = std::get_if<corvo::protocol::ErrorResponse>(&*item))
        co_return "error:" + std::to_string(error->code) + ":" + error->message;
    co_return std::get<chat::ChatStreamEvent>(*item).event;
}

// The items of a stream, in order, until its end or `at_most` of them.
boost::asio::awaitable<std::vector<std::string>> chat_service_drain(chat::ChatStreamReceiver receiver, std::size_t at_most) {
    std::vector<std::string> seen;
    for (std::size_t i = 0; i < at_most; ++i) {
        std::optional<std::string> name = co_await next_item(receiver);
        if (!name) break;
        seen.push_back(std::move(*name));
    }
    co_return seen;
}

class ChatServiceRoad : public ChatStoreSuite<ChatServiceRoad> {
protected:
    void SetUp() override {
        ChatStoreSuite::SetUp();
        turn_service = std::make_shared<corvo::chat_turn::ChatTurnServiceImpl>(turns);
        snapshots = std::make_shared<RecordingSnapshots>();
        tasks = std::make_shared<WaitingTasks>();
        chat_service = make_service(tasks);
        session_id = make_session();
    }
    void TearDown() override {
        chat_service->turn_tasks().cancel_all();
        chat_service->turn_tasks().wait_idle(std::chrono::seconds(30));
    }

    std::shared_ptr<chat::ChatServiceImpl> make_service(
        std::shared_ptr<corvo::task::TaskServiceV2> task_v2,
        std::shared_ptr<corvo::prompt::ChatPromptBuilder> prompts = std::make_shared<ChatServiceEmptyPromptBuilder>()) {
        // The conversion as the composition root hands it in.
        auto made = std::make_shared<chat::ChatServiceImpl>(
            [](ChatServiceError e) { return corvo::handler::chat_error_status_unlogged(std::move(e)); }, sessions,
            service, turn_service, std::move(task_v2), std::make_shared<corvo::task::UnavailableCloudTaskService>(), snapshots,
            std::make_shared<chat::UnavailableGeneralChatService>(), std::move(prompts), nullptr, nullptr);
        chat::ChatServiceOptions options;
        options.run_states = &run_states;
        options.task_strategy = [](const chat::AgentContext&) -> boost::asio::awaitable<chat::AgentTaskServiceStrategy> {
            co_return chat::AgentTaskServiceStrategy::local;
        };
        options.stop_sleep = [](std::chrono::milliseconds) -> boost::asio::awaitable<void> { co_return; };
        options.agent_processes = &agent_processes;
        options.model_manager = &model_manager;
        made->set_options(std::move(options));
        return made;
    }

    chat::ChatServiceRequest request(const std::string& message_id, std::optional<std::string> project = "p1") {
        auto context = std::make_shared<chat::AgentContext>();
        context->project_id = std::move(project);
        context->enable_decouple_model_extra_config = true;  // the request's model, no catalogue
        chat::ChatServiceRequest r;
        r.agent_context = context;
        r.session_id = session_id;
        r.message_id = message_id;
        r.message_content = {chat::TextPart{"hello"}};
        r.agent_type = corvo::agent_v3::AgentType::builder;
        r.input.custom_model.config_name = "m";
        return r;
    }

    // Message ids are unique in the suite's database.
    std::string id(const std::string& name) const { return name + "-" + session_id; }

    std::int64_t rows(const std::string& table, const std::string& where = "1=1") {
        return count("SELECT COUNT(*) FROM " + table + " WHERE session_id = ? AND " + where, {session_id});
    }
    std::optional<std::int64_t> turn_status(const std::string& reply_to) {
        auto turn = run(turn_service->get_many_by_reply_to_message_id(reply_to));
        if (!turn || turn->empty()) return std::nullopt;
        return static_cast<std::int64_t>(turn->front().status);
    }
    bool session_free() {
        auto state = run_states.get(session_id);
        return !state || state->is_idle();
    }

    // A stopped turn of a new message, ready to resume; its response message id.
    std::string stopped_turn(const std::string& user_message) {
        auto started = run(chat_service->chat(request(user_message)));
        EXPECT_TRUE(started);
        run(chat_service->stop_chat(nullptr, session_id, user_message));
        EXPECT_TRUE(chat_service->turn_tasks().wait_idle(std::chrono::seconds(30)));
        auto turn = run(turn_service->get_many_by_reply_to_message_id(user_message));
        EXPECT_TRUE(turn && !turn->empty());
        return turn->front().response_message_id;
    }
    // Resumes, once more when the first claim meets the stop that is still settling.
    std::expected<chat::ChatStreamReceiver, ChatServiceError> resume(const std::string& response_id) {
        auto resumed = run(chat_service->resume_chat(request(response_id)));
        if (!resumed && resumed.error().payload_text() == "Session " + session_id + " is cancelling")
            resumed = run(chat_service->resume_chat(request(response_id)));
        return resumed;
    }

    chat::ChatRunStateMap run_states;
    chat::SessionAgentProcessMap agent_processes;
    corvo::model::SharedModelManager model_manager;
    std::shared_ptr<corvo::chat_turn::ChatTurnService> turn_service;
    std::shared_ptr<RecordingSnapshots> snapshots;
    std::shared_ptr<WaitingTasks> tasks;
    std::shared_ptr<chat::ChatServiceImpl> chat_service;
    std::string session_id;
};

TEST_F(ChatServiceRoad, AStrategyNotBuiltGivesMetadataOneErrorAndAFailedTurn) {
    auto stand_in = make_service(std::make_shared<corvo::task::UnavailableTaskServiceV2>());
    auto receiver = run(stand_in->chat(request(id("u1"))));
    ASSERT_TRUE(receiver) << receiver.error().display();
    auto seen = run(chat_service_drain(std::move(*receiver), 10));
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen.front(), "metadata");
    EXPECT_EQ(seen.back(), "error:2000000:[chat] system error: TaskServiceV2::execute_task is not available");
    ASSERT_TRUE(stand_in->turn_tasks().wait_idle(std::chrono::seconds(30)));
    EXPECT_EQ(turn_status(id("u1")), static_cast<std::int64_t>(corvo::chat_turn::ChatTurnStatus::failed));
    EXPECT_EQ(rows("chat_message"), 2);
    EXPECT_TRUE(session_free());
    // The next message is accepted.
    auto next = run(stand_in->chat(request(id("u2"))));
    EXPECT_TRUE(next);
    stand_in->turn_tasks().wait_idle(std::chrono::seconds(30));
}

// The library's shutdown reaches the turns of every live chat service: a turn that would wait an
// hour ends at once, and nothing of it is left running.
TEST_F(ChatServiceRoad, TheLibraryShutdownEndsATurnStillRunning) {
    auto receiver = run(chat_service->chat(request(id("u1"))));
    ASSERT_TRUE(receiver) << receiver.error().display();
    ASSERT_GT(chat_service->turn_tasks().in_flight(), 0u);
    chat::cancel_turn_tasks();
    EXPECT_TRUE(chat::wait_turn_tasks_idle(std::chrono::seconds(30)));
    EXPECT_EQ(chat_service->turn_tasks().in_flight(), 0u);
}

TEST_F(ChatServiceRoad, AFailedTurnLogsItsErrorTextOnce) {
    auto& logs = dal_test::log_capture();
    const std::string text = "disk gone " + std::string(8192, 'x') + " end";
    tasks->run_failure = text;
    logs.clear();
    auto receiver = run(chat_service->chat(request(id("u1"))));
    ASSERT_TRUE(receiver) << receiver.error().display();
    auto seen = run(chat_service_drain(std::move(*receiver), 10));
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), "error:1000000:" + text);
    ASSERT_TRUE(chat_service->turn_tasks().wait_idle(std::chrono::seconds(30)));
    EXPECT_EQ(turn_status(id("u1")), static_cast<std::int64_t>(corvo::chat_turn::ChatTurnStatus::failed));
    std::vector<std::string> with_text;
    for (const auto& line : logs.lines())
        if (line.find(text) != std::string::npos) with_text.push_back(line);
    ASSERT_EQ(with_text.size(), 1u);
    EXPECT_EQ(with_text[0], "chat finished with error: Error 1000000: " + text);
    // The other layers' lines stay, without the text.
    auto has = [&](std::string_view part) {
        for (const auto& line : logs.lines())
            if (line.find(part) != std::string::npos) return true;
        return false;
    };
    EXPECT_TRUE(has("main_routine resp: Err"));
    EXPECT_TRUE(has("[ChatContextEntity] send error to frontend: caller=finish_error"));
}

TEST_F(ChatServiceRoad, TheSameMessageTwiceIsBusyAndStoresNothingMore) {
    auto first = run(chat_service->chat(request(id("u1"))));
    ASSERT_TRUE(first);
    auto second = run(chat_service->chat(request(id("u1"))));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().display(),
              "[chat] session is busy: Session " + session_id + " same message already running");
    EXPECT_EQ(rows("chat_message"), 2);
    EXPECT_EQ(rows("chat_turn"), 1);
}

TEST_F(ChatServiceRoad, AnotherMessageWhileRunningCancelsTheOldTurn) {
    auto first = run(chat_service->chat(request(id("u1"))));
    ASSERT_TRUE(first);
    auto second = run(chat_service->chat(request(id("u2"))));
    ASSERT_TRUE(second);
    auto seen = run(chat_service_drain(std::move(*first), 10));
    EXPECT_EQ(seen.back(), "done");
    EXPECT_EQ(turn_status(id("u1")), static_cast<std::int64_t>(corvo::chat_turn::ChatTurnStatus::canceled));
    EXPECT_EQ(turn_status(id("u2")), static_cast<std::int64_t>(corvo::chat_turn::ChatTurnStatus::in_progress));
}

TEST_F(ChatServiceRoad, FailuresBeforeDispatchLeaveTheSessionFree) {
    auto no_project = run(chat_service->chat(request(id("u1"), std::nullopt)));
    ASSERT_FALSE(no_project);
    EXPECT_EQ(no_project.error().display(), "[chat] system error: project_id is required");
    EXPECT_EQ(rows("chat_message"), 0);
    EXPECT_TRUE(session_free());

    tasks->fail_create = true;
    auto no_task = run(chat_service->chat(request(id("u2"))));
    ASSERT_FALSE(no_task);
    EXPECT_EQ(no_task.error().kind, ChatServiceError::Kind::Task);
    EXPECT_TRUE(session_free());
    EXPECT_EQ(turn_status(id("u2")), std::nullopt);
}

TEST_F(ChatServiceRoad, StopThenResumeFillsTheSameMessage) {
    auto started = run(chat_service->chat(request(id("u1"))));
    ASSERT_TRUE(started);
    auto stopped = run(chat_service->stop_chat(nullptr, session_id, id("u1")));
    ASSERT_TRUE(stopped);
    auto seen = run(chat_service_drain(std::move(*started), 10));
    EXPECT_EQ(seen.back(), "done");
    ASSERT_TRUE(chat_service->turn_tasks().wait_idle(std::chrono::seconds(30)));
    EXPECT_EQ(turn_status(id("u1")), static_cast<std::int64_t>(corvo::chat_turn::ChatTurnStatus::canceled));

    // The first claim after a stop of that message is refused once.
    auto turn = run(turn_service->get_many_by_reply_to_message_id(id("u1")));
    ASSERT_TRUE(turn && !turn->empty());
    auto resume_request = request(turn->front().response_message_id);
    auto resumed = run(chat_service->resume_chat(resume_request));
    if (!resumed) {
        EXPECT_EQ(resumed.error().payload_text(), "Session " + session_id + " is cancelling");
        resumed = run(chat_service->resume_chat(resume_request));
    }
    ASSERT_TRUE(resumed) << resumed.error().display();
    EXPECT_EQ(turn_status(id("u1")), static_cast<std::int64_t>(corvo::chat_turn::ChatTurnStatus::in_progress));
    EXPECT_EQ(rows("chat_message"), 2);
    EXPECT_EQ(rows("chat_turn"), 1);
}

TEST_F(ChatServiceRoad, ResumeRefusesWhatCannotBeResumedAndRollsBackEarlyReturns) {
    auto missing = run(chat_service->resume_chat(request("")));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "[chat] entity not found: ");

    auto started = run(chat_service->chat(request(id("u1"))));
    ASSERT_TRUE(started);
    auto turn = run(turn_service->get_many_by_reply_to_message_id(id("u1")));
    ASSERT_TRUE(turn && !turn->empty());
    const auto response_id = turn->front().response_message_id;
    auto running = run(chat_service->resume_chat(request(response_id)));
    ASSERT_FALSE(running);
    EXPECT_EQ(running.error().display(), "[chat] system error: turn cannot be resumed");

    run(chat_service->stop_chat(nullptr, session_id, id("u1")));
    ASSERT_TRUE(chat_service->turn_tasks().wait_idle(std::chrono::seconds(30)));
    auto no_project = run(chat_service->resume_chat(request(response_id, std::nullopt)));
    ASSERT_FALSE(no_project);
    EXPECT_EQ(no_project.error().display(), "[chat] system error: project_id is required");
    ASSERT_TRUE(chat_service->turn_tasks().wait_idle(std::chrono::seconds(30)));
    EXPECT_EQ(turn_status(id("u1")), static_cast<std::int64_t>(corvo::chat_turn::ChatTurnStatus::failed));
}

TEST_F(ChatServiceRoad, AppendReachesARunningTaskOrFailsWithATaskError) {
    chat::AppendMsgInput input;
    input.task_id = fresh_id("missing");
    input.message_id = "u9";
    auto missing = run(chat_service->append_msg(input));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, ChatServiceError::Kind::Task);

    auto registry = corvo::framework::core::task_registry();
    auto task = corvo::framework::core::FrameworkTask::create(fresh_id("task"), {});
    auto receiver = task.subscribe();
    auto registered = registry->register_task_control(task, "test");
    input.task_id = task.task_id();
    input.message = {chat::TextPart{"more"}};
    ASSERT_TRUE(run(chat_service->append_msg(input)));
    input.decision = chat::AppendMsgDecision::DelQuery;
    ASSERT_TRUE(run(chat_service->append_msg(input)));
    auto first = run(receiver.recv());
    auto second = run(receiver.recv());
    ASSERT_TRUE(first && second);
    const auto* query = std::get_if<corvo::framework::core::task_message::NewQuery>(&first->payload);
    ASSERT_TRUE(query);
    EXPECT_EQ(query->value.user_message_id, "u9");
    EXPECT_EQ(query->value.message_id.size(), 24u);
    EXPECT_EQ(query->value.message_contents.size(), 1u);
    const auto* withdrawn = std::get_if<corvo::framework::core::task_message::DelQuery>(&second->payload);
    ASSERT_TRUE(withdrawn);
    EXPECT_EQ(withdrawn->user_message_id, "u9");
}

TEST_F(ChatServiceRoad, StoppedChatTellsTheSnapshotWhichUserMessageItAnswers) {
    auto context = std::make_shared<chat::AgentContext>();
    run(chat_service->chat_stopped_handle(context, session_id, "m-9"));
    auto with_project = std::make_shared<chat::AgentContext>();
    with_project->project_id = "p1";
    auto answer_row = answer(session_id, 1, "u-1");
    run(service->create_with_auto_index(session_id, answer_row.content, answer_row.role, answer_row.message_type,
                                        std::string("u-1"), std::nullopt, false, std::nullopt));
    run(chat_service->chat_stopped_handle(with_project, session_id, "m-9"));
    EXPECT_EQ(snapshots->finished,
              (std::vector<std::string>{session_id + "/m-9/", session_id + "/u-1/p1"}));
}

TEST_F(ChatServiceRoad, TitleIsStoredAndAForkNeedsAMessageOfTheSession) {
    ASSERT_TRUE(run(chat_service->update_session_title(session_id, "A title")));
    auto session = run(sessions->get_by_session_id(session_id));
    ASSERT_TRUE(session);
    EXPECT_EQ(session->session_title, std::optional<std::string>("A title"));

    auto missing = run(chat_service->fork_session(session_id, "m-1", "p1"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "[chat] system error: Target message not found");
}

// A user-configured model's keys reach the model call, never the IDE's metadata nor the stored turn.
TEST_F(ChatServiceRoad, TheModelsKeysAreMaskedInTheMetadataAndTheStoredTurnButNotInTheCall) {
    auto keyed = [&](const std::string& message_id) {
        auto r = request(message_id);
        r.input.custom_model.ak = "real-ak";
        r.input.custom_model.sk = "real-sk";
        return r;
    };
    auto receiver = run(chat_service->chat(keyed(id("k1"))));
    ASSERT_TRUE(receiver) << receiver.error().display();
    auto first = run(receiver->recv());
    ASSERT_TRUE(first);
    const auto* metadata = std::get_if<chat::ChatStreamEvent>(&*first);
    ASSERT_TRUE(metadata && metadata->event == "metadata");
    const auto& shown = metadata->payload.at("user_message_context").at("model_info");
    EXPECT_EQ(shown.at("ak"), "***");
    EXPECT_EQ(shown.at("sk"), "***");
    EXPECT_EQ(corvo::json::to_text(metadata->payload).find("real-"), std::string::npos);
    run(chat_service->stop_chat(nullptr, session_id, id("k1")));
    ASSERT_TRUE(chat_service->turn_tasks().wait_idle(std::chrono::seconds(30)));

    auto turns = run(turn_service->get_many_by_reply_to_message_id(id("k1")));
    ASSERT_TRUE(turns && turns->size() == 1u);
    const auto& stored = turns->front().context.persist_user_message_context.model_info;
    EXPECT_EQ(stored.ak, "***");
    EXPECT_EQ(stored.sk, "***");
    EXPECT_EQ(rows("chat_turn", "context LIKE '%real-%'"), 0);

    // the turn that is resumed from the stored row calls the model with the real keys again
    auto resumed = run(chat_service->resume_chat(keyed(turns->front().response_message_id)));
    if (!resumed && resumed.error().payload_text() == "Session " + session_id + " is cancelling")
        resumed = run(chat_service->resume_chat(keyed(turns->front().response_message_id)));
    ASSERT_TRUE(resumed) << resumed.error().display();
    std::lock_guard lock(tasks->mutex);
    ASSERT_EQ(tasks->models.size(), 2u);
    for (const auto& called : tasks->models) {
        EXPECT_EQ(called.ak, "real-ak");
        EXPECT_EQ(called.sk, "real-sk");
    }
}

}  // namespace
}  // namespace chat_message_test

namespace chat_message_test {
namespace {

TEST_F(ChatServiceRoad, SessionAgentProcessEntryRecordsTheStoredFlagAndTheChoice) {
    // The cloud answer of the strategy rule is overridden on the turn that upgrades the session.
    auto cloud_service = make_service(tasks);
    chat::ChatServiceOptions options;
    options.run_states = &run_states;
    options.agent_processes = &agent_processes;
    options.model_manager = &model_manager;
    options.task_strategy = [](const chat::AgentContext&) -> boost::asio::awaitable<chat::AgentTaskServiceStrategy> {
        co_return chat::AgentTaskServiceStrategy::cloud_agent;
    };
    options.stop_sleep = [](std::chrono::milliseconds) -> boost::asio::awaitable<void> { co_return; };
    cloud_service->set_options(std::move(options));

    ASSERT_TRUE(run(cloud_service->chat(request(id("u1")))));
    EXPECT_EQ(agent_processes.lookup(session_id), (chat::SessionAgentProcess{false, true}));
    run(cloud_service->stop_chat(nullptr, session_id, id("u1")));
    ASSERT_TRUE(cloud_service->turn_tasks().wait_idle(std::chrono::seconds(30)));

    // Stored as v3 now: the rule decides.
    auto second = run(cloud_service->chat(request(id("u2"))));
    if (!second) second = run(cloud_service->chat(request(id("u2"))));  // the stop may still settle
    ASSERT_TRUE(second) << second.error().display();
    EXPECT_EQ(agent_processes.lookup(session_id), (chat::SessionAgentProcess{true, false}));
    run(chat_service_drain(std::move(*second), 10));
    ASSERT_TRUE(cloud_service->turn_tasks().wait_idle(std::chrono::seconds(30)));
}

TEST_F(ChatServiceRoad, ResumeTakesTheStrategyTheSessionsLastChatChose) {
    const std::string response_id = stopped_turn(id("u1"));
    // The rule answers local, the last chat start chose the cloud: the cloud stand-in serves.
    agent_processes.set(session_id, chat::SessionAgentProcess{true, false});
    auto resumed = resume(response_id);
    ASSERT_TRUE(resumed) << resumed.error().display();
    // The local strategy would run until stopped; the cloud stand-in ends the turn at once.
    ASSERT_TRUE(chat_service->turn_tasks().wait_idle(std::chrono::seconds(30)));
    auto seen = run(chat_service_drain(std::move(*resumed), 10));
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), "error:2000000:[chat] system error: CloudTaskService::execute_task is not available");
}

TEST_F(ChatServiceRoad, ChatRecordsItsModelInTheModelManager) {
    ASSERT_TRUE(run(chat_service->chat(request(id("u1")))));
    run(chat_service->stop_chat(nullptr, session_id, id("u1")));
    ASSERT_TRUE(chat_service->turn_tasks().wait_idle(std::chrono::seconds(30)));
    const Selection recorded = run(selection_of(model_manager));
    EXPECT_EQ(recorded.name, std::optional<std::string>("m"));
    EXPECT_EQ(recorded.mode, corvo::model::ModelSmartSelectionMode::Manual);
    EXPECT_EQ(recorded.type, corvo::agent_v3::AgentType::builder_v3);
}

TEST_F(ChatServiceRoad, ChatTimesTheDatabaseOptimisationWithItsContext) {
    std::atomic<int> calls{0};
    std::string seen_project;
    auto options_service = make_service(tasks);
    chat::ChatServiceOptions options;
    options.run_states = &run_states;
    options.agent_processes = &agent_processes;
    options.model_manager = &model_manager;
    options.task_strategy = [](const chat::AgentContext&) -> boost::asio::awaitable<chat::AgentTaskServiceStrategy> {
        co_return chat::AgentTaskServiceStrategy::local;
    };
    options.db_optimization = [&](const chat::AgentContext& context) -> boost::asio::awaitable<bool> {
        seen_project = context.project_id.value_or("");
        ++calls;
        co_return true;
    };
    options_service->set_options(std::move(options));
    // Started before the project is checked: a chat refused for its missing project still runs it.
    ASSERT_FALSE(run(options_service->chat(request(id("u1"), std::nullopt))));
    ASSERT_TRUE(run(options_service->chat(request(id("u2")))));
    run(options_service->stop_chat(nullptr, session_id, id("u2")));
    ASSERT_TRUE(options_service->turn_tasks().wait_idle(std::chrono::seconds(30)));
    EXPECT_EQ(calls.load(), 2);
    EXPECT_EQ(seen_project, "p1");
}

TEST_F(ChatServiceRoad, ResumedTaskTurnCreatesASnapshotOnlyWhenItsUserMessageHasNone) {
    auto& logs = dal_test::log_capture();
    struct Case {
        const char* name;
        std::optional<std::map<std::string, std::string>> lookup;  // none: the lookup fails
        bool has_snapshot;
        std::size_t created;
        const char* warning;
    };
    const Case cases[] = {
        {"none yet", std::map<std::string, std::string>{}, false, 1, nullptr},
        {"one exists", std::map<std::string, std::string>{}, true, 0, nullptr},
        {"lookup fails", std::nullopt, false, 0, "[ChatService] get snapshot id error: lookup failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string user = id(std::string("r-") + c.name);
        const std::string response_id = stopped_turn(user);
        const std::size_t before = snapshots->created_for(user);  // the chat's own snapshot
        snapshots->snapshot_ids = c.lookup;
        if (c.has_snapshot) (*snapshots->snapshot_ids)[user] = "snap-1";
        logs.clear();
        auto resumed = resume(response_id);
        ASSERT_TRUE(resumed) << resumed.error().display();
        EXPECT_EQ(snapshots->created_for(user) - before, c.created);
        if (c.warning) {
            EXPECT_EQ(dal_test::count_lines(logs.lines(), c.warning), 1u);
        }
        run(chat_service->stop_chat(nullptr, session_id, user));
        ASSERT_TRUE(chat_service->turn_tasks().wait_idle(std::chrono::seconds(30)));
        snapshots->snapshot_ids = std::map<std::string, std::string>{};
    }
}

// A prompt context as the resolvers leave it: a current-editor reference with its region, the
// locale variable, web search results, a document, and a mentioned file and lint errors that only
// the render context holds.
class ResolvedPromptBuilder final : public corvo::prompt::ChatPromptBuilder {
public:
    boost::asio::awaitable<corvo::prompt::ChatPromptContext> context_builder(chat::AgentContext,
                                                                             corvo::prompt::ChatPromptArgs,
                                                                             corvo::prompt::ChatPromptRequest request) const override {
        corvo::prompt::ChatPromptContext out;
        corvo::context::ContextResolverReference reference;
        reference.uri = "/w/a.ts";
        reference.start_line = 3;
        reference.end_line = 9;
        reference.file_name = "a.ts";
        out.current_editor_snippets = {reference};
        out.metadata.emplace().expanded_range.emplace().end.line = 9;
        out.variables = {{"locale", "en"},
                         {"language_settings", "zh-cn"},
                         {"input", request.user_message},
                         {"raw_input", request.user_message}};
        auto& rendered = out.context;
        corvo::context::FileVariable file;
        file.file_path = "/w/b.ts";
        file.provider = "file";
        rendered.hash_files = {file};
        corvo::context::ExternalDocument document;
        document.title = "Guide";
        document.url = "https://d/g";
        rendered.document_contexts = {document};
        rendered.search_reference_data.emplace().status = corvo::web_search::SearchReferenceStatus::Completed;
        corvo::context::Diagnostic lint;
        lint.message = "unused";
        rendered.lint_errors = std::vector{lint};
        co_return out;
    }
};

TEST_F(ChatServiceRoad, TheTurnKeepsWhatThePromptWasBuiltFromAndTheMetadataEventShowsIt) {
    auto made = std::make_shared<chat::ChatServiceImpl>(
        [](ChatServiceError e) { return corvo::handler::chat_error_to_status(std::move(e)); }, sessions, service,
        turn_service, tasks, std::make_shared<corvo::task::UnavailableCloudTaskService>(), snapshots,
        std::make_shared<chat::UnavailableGeneralChatService>(), std::make_shared<ResolvedPromptBuilder>(), nullptr,
        nullptr);
    chat::ChatServiceOptions options;
    options.run_states = &run_states;
    options.task_strategy = [](const chat::AgentContext&) -> boost::asio::awaitable<chat::AgentTaskServiceStrategy> {
        co_return chat::AgentTaskServiceStrategy::local;
    };
    options.agent_processes = &agent_processes;
    options.model_manager = &model_manager;
    made->set_options(std::move(options));

    auto receiver = run(made->chat(request(id("u1"))));
    ASSERT_TRUE(receiver) << receiver.error().display();
    auto first = run(receiver->recv());
    ASSERT_TRUE(first);
    const auto* metadata = std::get_if<chat::ChatStreamEvent>(&*first);
    ASSERT_TRUE(metadata && metadata->event == "metadata");
    const auto& payload = metadata->payload.as_object();
    EXPECT_EQ(corvo::json::to_text(payload.at("references")),
              R"([{"uri":"/w/a.ts","scheme":null,"start_line":3,"end_line":9,"reference_type":null,"file_name":"a.ts","terminal_id":null}])");
    EXPECT_EQ(payload.at("context_metadata").at("expanded_range").at("end").at("line"), 9);
    run(made->stop_chat(nullptr, session_id, id("u1")));
    ASSERT_TRUE(made->turn_tasks().wait_idle(std::chrono::seconds(30)));

    // Read back from the database.
    auto turns = run(turn_service->get_many_by_reply_to_message_id(id("u1")));
    ASSERT_TRUE(turns && turns->size() == 1u);
    const auto& stored = turns->front().context;
    ASSERT_EQ(stored.references.size(), 1u);
    EXPECT_EQ(stored.references[0].uri, "/w/a.ts");
    EXPECT_EQ(stored.references[0].end_line, 9u);
    ASSERT_TRUE(stored.metadata && stored.metadata->expanded_range);
    EXPECT_EQ(stored.metadata->expanded_range->end.line, 9u);
    EXPECT_EQ(stored.locale, "en");
    ASSERT_TRUE(stored.search_reference_data);
    EXPECT_EQ(corvo::json::to_text(corvo::json::encode(*stored.search_reference_data)),
              R"({"references":[],"status":"Completed","error_code":null,"error_msg":null})");
    ASSERT_TRUE(stored.document_contexts && stored.document_contexts->size() == 1u);
    EXPECT_EQ((*stored.document_contexts)[0].url, "https://d/g");
    // The render context and its variables reach the task, not the stored turn.
    EXPECT_TRUE(stored.render_context.hash_files.empty());
    EXPECT_FALSE(stored.render_context.lint_errors);
    EXPECT_TRUE(stored.render_variables.empty());
}

// A local v3 task has the user's text as its query and reads neither copy of it among the prompt
// variables, so its variables go without them; the client-rendered loop reads them from its task
// input and the chat context offers them too. The other variables reach every road.
TEST_F(ChatServiceRoad, OnlyALocalV3TaskGoesWithoutTheUsersTextAmongItsPromptVariables) {
    chat_service = make_service(tasks, std::make_shared<ResolvedPromptBuilder>());
    using corvo::agent_v3::AgentType;
    struct Case {
        const char* user;
        AgentType type;
        bool has_text;
    } cases[] = {{"u1", AgentType::builder, false}, {"u2", AgentType::reader, true}};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        auto r = request(id(c.user));
        r.agent_type = c.type;
        r.message_content = {chat::TextPart{"first"}, chat::TextPart{"second"}};
        auto started = run(chat_service->chat(std::move(r)));
        ASSERT_TRUE(started) << started.error().display();
        const auto seen = tasks->variables_of_run(i);
        ASSERT_TRUE(seen) << c.user;
        for (const boost::json::object* variables : {&seen->first, &seen->second}) {
            EXPECT_EQ(variables->contains("input"), c.has_text) << c.user;
            EXPECT_EQ(variables->contains("raw_input"), c.has_text) << c.user;
            if (c.has_text) {
                EXPECT_EQ(variables->at("input"), "first\nsecond");
                EXPECT_EQ(variables->at("raw_input"), "first\nsecond");
            }
            EXPECT_EQ(variables->at("locale"), "en") << c.user;
            EXPECT_EQ(variables->at("language_settings"), "zh-cn") << c.user;
        }
        run(chat_service->stop_chat(nullptr, session_id, id(c.user)));
        ASSERT_TRUE(chat_service->turn_tasks().wait_idle(std::chrono::seconds(30)));
        auto turns = run(turn_service->get_many_by_reply_to_message_id(id(c.user)));
        ASSERT_TRUE(turns && turns->size() == 1u);
        EXPECT_EQ(turns->front().context.locale, "en") << c.user;
    }
}

}  // namespace
}  // namespace chat_message_test
