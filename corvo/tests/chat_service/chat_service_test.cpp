// The chat service over a real agent database: a chat stored, dispatched and closed; the run
// guard claimed before anything is stored and released on every failure; stop, resume, append and
// the stopped-chat handling.
#include "chat_service_road_fixture.hpp"

#include "corvo/base/task_set.hpp"
#include "domain/chat/turn_task_sets.hpp"
#include "framework/core/task_control.hpp"

namespace chat_message_test {
namespace {

// The task service here cannot execute anything. The chat call itself still succeeds, because the
// failure comes after the turn was handed over, and so it reaches the caller as the last event of
// the stream.
TEST_F(ChatServiceRoad, AStrategyNotBuiltGivesMetadataOneErrorAndAFailedTurn) {
    auto stand_in = make_service(std::make_shared<corvo::task::UnavailableTaskServiceV2>());
    auto receiver = run(stand_in->chat(request(id("u1"))));
    ASSERT_TRUE(receiver) << receiver.error().display();
    auto seen = run(chat_service_drain(std::move(*receiver), 10));
    // With at least two events, the first and the last checked below are different ones.
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen.front(), "metadata");
    EXPECT_EQ(seen.back(), "error:2000000:[chat] system error: TaskServiceV2::execute_task is not available");
    ASSERT_TRUE(stand_in->turn_tasks().wait_idle(std::chrono::seconds(30)));
    EXPECT_EQ(turn_status(id("u1")), static_cast<std::int64_t>(corvo::chat_turn::ChatTurnStatus::failed));
    // The user's message and the answer's row both stay stored although the turn failed.
    EXPECT_EQ(rows("chat_message"), 2);
    EXPECT_TRUE(session_free());
    // The next message is accepted.
    auto next = run(stand_in->chat(request(id("u2"))));
    EXPECT_TRUE(next);
    // The result is not checked. The wait only lets the second turn finish before the test's
    // objects are torn down.
    stand_in->turn_tasks().wait_idle(std::chrono::seconds(30));
}

// The library's shutdown reaches the turns of every live chat service: a turn that would wait an
// hour ends at once, and nothing of it is left running.
TEST_F(ChatServiceRoad, TheLibraryShutdownEndsATurnStillRunning) {
    auto receiver = run(chat_service->chat(request(id("u1"))));
    ASSERT_TRUE(receiver) << receiver.error().display();
    // Without a turn in flight the shutdown would have nothing to end and the checks below would
    // pass without proving anything.
    ASSERT_GT(chat_service->turn_tasks().in_flight(), 0u);
    // The free functions reach the turns through the library's shared record of task sets, not
    // through this service. That the service's own count drops to zero shows that its set is part
    // of it.
    chat::cancel_turn_tasks();
    EXPECT_TRUE(chat::wait_turn_tasks_idle(std::chrono::seconds(30)));
    EXPECT_EQ(chat_service->turn_tasks().in_flight(), 0u);
}

TEST_F(ChatServiceRoad, AFailedTurnLogsItsErrorTextOnce) {
    auto& logs = dal_test::log_capture();
    // The text is 8206 characters long, with a marker at both ends: 10 in front, 8192 of filling
    // and 4 behind. A log line that cuts it short would no longer contain the whole text.
    const std::string text = "disk gone " + std::string(8192, 'x') + " end";
    // The task double now fails its run with this text, so the same string can be looked for in
    // the stream and in the log.
    tasks->run_failure = text;
    logs.clear();
    auto receiver = run(chat_service->chat(request(id("u1"))));
    ASSERT_TRUE(receiver) << receiver.error().display();
    auto seen = run(chat_service_drain(std::move(*receiver), 10));
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), "error:1000000:" + text);
    ASSERT_TRUE(chat_service->turn_tasks().wait_idle(std::chrono::seconds(30)));
    EXPECT_EQ(turn_status(id("u1")), static_cast<std::int64_t>(corvo::chat_turn::ChatTurnStatus::failed));
    // Gathers the lines holding the complete text. Exactly one may do so, or a long error would
    // fill the log once for each layer it passes.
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
    // The first turn is still running, and the same id again is taken as a repeat: the second call
    // is refused and the running turn goes on. A different id would cancel the running turn
    // instead.
    auto second = run(chat_service->chat(request(id("u1"))));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().display(),
              "[chat] session is busy: Session " + session_id + " same message already running");
    // Two messages and one turn are what the first call stored alone, so the refused call added
    // nothing.
    EXPECT_EQ(rows("chat_message"), 2);
    EXPECT_EQ(rows("chat_turn"), 1);
}

TEST_F(ChatServiceRoad, AnotherMessageWhileRunningCancelsTheOldTurn) {
    auto first = run(chat_service->chat(request(id("u1"))));
    ASSERT_TRUE(first);
    auto second = run(chat_service->chat(request(id("u2"))));
    ASSERT_TRUE(second);
    // The old turn's stream ends with an ordinary "done", not with an error, since being replaced
    // counts as a cancellation.
    auto seen = run(chat_service_drain(std::move(*first), 10));
    EXPECT_EQ(seen.back(), "done");
    // The turns are independent rows: the old one is closed as canceled while the new one is in
    // progress.
    EXPECT_EQ(turn_status(id("u1")), static_cast<std::int64_t>(corvo::chat_turn::ChatTurnStatus::canceled));
    EXPECT_EQ(turn_status(id("u2")), static_cast<std::int64_t>(corvo::chat_turn::ChatTurnStatus::in_progress));
}

TEST_F(ChatServiceRoad, FailuresBeforeDispatchLeaveTheSessionFree) {
    // A missing project is refused before the first write, so no message is stored and there is
    // nothing to undo.
    auto no_project = run(chat_service->chat(request(id("u1"), std::nullopt)));
    ASSERT_FALSE(no_project);
    EXPECT_EQ(no_project.error().display(), "[chat] system error: project_id is required");
    EXPECT_EQ(rows("chat_message"), 0);
    EXPECT_TRUE(session_free());

    // This failure comes later, when the task is created. The session must be released here too,
    // and no turn for "u2" may be left, as it would look like one still to be finished.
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
    // The resume request carries the answer's id, taken from the stored turn, because the answer
    // is the message to be filled further.
    auto resume_request = request(turn->front().response_message_id);
    auto resumed = run(chat_service->resume_chat(resume_request));
    if (!resumed) {
        // Only the refusal for a session still cancelling is accepted here. The refusal uses up
        // the stop mark, so the second try has to pass.
        EXPECT_EQ(resumed.error().payload_text(), "Session " + session_id + " is cancelling");
        resumed = run(chat_service->resume_chat(resume_request));
    }
    ASSERT_TRUE(resumed) << resumed.error().display();
    // Resuming opens the same turn again, from canceled back to in progress. The counts below stay
    // at two messages and one turn because no new row is made for it.
    EXPECT_EQ(turn_status(id("u1")), static_cast<std::int64_t>(corvo::chat_turn::ChatTurnStatus::in_progress));
    EXPECT_EQ(rows("chat_message"), 2);
    EXPECT_EQ(rows("chat_turn"), 1);
}

TEST_F(ChatServiceRoad, ResumeRefusesWhatCannotBeResumedAndRollsBackEarlyReturns) {
    // An empty id matches no turn, and the error repeats the id as given, which is why nothing
    // follows the colon.
    auto missing = run(chat_service->resume_chat(request("")));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "[chat] entity not found: ");

    auto started = run(chat_service->chat(request(id("u1"))));
    ASSERT_TRUE(started);
    auto turn = run(turn_service->get_many_by_reply_to_message_id(id("u1")));
    ASSERT_TRUE(turn && !turn->empty());
    const auto response_id = turn->front().response_message_id;
    // The turn is still in progress at this point, and a running turn is not open to a resume.
    auto running = run(chat_service->resume_chat(request(response_id)));
    ASSERT_FALSE(running);
    EXPECT_EQ(running.error().display(), "[chat] system error: turn cannot be resumed");

    run(chat_service->stop_chat(nullptr, session_id, id("u1")));
    ASSERT_TRUE(chat_service->turn_tasks().wait_idle(std::chrono::seconds(30)));
    // The turn could be resumed now, but the request lacks its project. This is an early return
    // after the turn was picked up, so the turn must not be left in progress.
    auto no_project = run(chat_service->resume_chat(request(response_id, std::nullopt)));
    ASSERT_FALSE(no_project);
    EXPECT_EQ(no_project.error().display(), "[chat] system error: project_id is required");
    // The rollback may still be running in the background when the refusal returns, so the status
    // is read only after the wait.
    ASSERT_TRUE(chat_service->turn_tasks().wait_idle(std::chrono::seconds(30)));
    // The status was canceled after the stop. That it reads failed now shows that the refused
    // resume closed the turn itself.
    EXPECT_EQ(turn_status(id("u1")), static_cast<std::int64_t>(corvo::chat_turn::ChatTurnStatus::failed));
}

TEST_F(ChatServiceRoad, AppendReachesARunningTaskOrFailsWithATaskError) {
    chat::AppendMsgInput input;
    // No task is registered under this new id, so the append has nowhere to go and must report a
    // task error.
    input.task_id = fresh_id("missing");
    input.message_id = "u9";
    auto missing = run(chat_service->append_msg(input));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, ChatServiceError::Kind::Task);

    auto registry = corvo::framework::core::task_registry();
    auto task = corvo::framework::core::FrameworkTask::create(fresh_id("task"), {});
    // The subscription is taken before the first append, so that both messages are there to be
    // received.
    auto receiver = task.subscribe();
    auto registered = registry->register_task_control(task, "test");
    input.task_id = task.task_id();
    input.message = {chat::TextPart{"more"}};
    ASSERT_TRUE(run(chat_service->append_msg(input)));
    // Only the decision changes; the task and the message id stay. The second call therefore
    // withdraws the message the first one added.
    input.decision = chat::AppendMsgDecision::DelQuery;
    ASSERT_TRUE(run(chat_service->append_msg(input)));
    auto first = run(receiver.recv());
    auto second = run(receiver.recv());
    ASSERT_TRUE(first && second);
    const auto* query = std::get_if<corvo::framework::core::task_message::NewQuery>(&first->payload);
    ASSERT_TRUE(query);
    // The id in the input is passed on as the user message's id. The query also gets a message id
    // of its own, 24 characters long, which the input never supplied.
    EXPECT_EQ(query->value.user_message_id, "u9");
    EXPECT_EQ(query->value.message_id.size(), 24u);
    EXPECT_EQ(query->value.message_contents.size(), 1u);
    const auto* withdrawn = std::get_if<corvo::framework::core::task_message::DelQuery>(&second->payload);
    ASSERT_TRUE(withdrawn);
    EXPECT_EQ(withdrawn->user_message_id, "u9");
}

TEST_F(ChatServiceRoad, StoppedChatTellsTheSnapshotWhichUserMessageItAnswers) {
    // This context has no project and the session has no messages yet. The given id is then used
    // as it is and the project part stays empty, giving "/m-9/".
    auto context = std::make_shared<chat::AgentContext>();
    run(chat_service->chat_stopped_handle(context, session_id, "m-9"));
    auto with_project = std::make_shared<chat::AgentContext>();
    with_project->project_id = "p1";
    // An answer to "u-1" is now the only row, and "m-9" is still not stored. The handler then
    // falls back to the session's newest answer and reports the message it replies to, "u-1".
    auto answer_row = answer(session_id, 1, "u-1");
    run(service->create_with_auto_index(session_id, answer_row.content, answer_row.role, answer_row.message_type,
                                        std::string("u-1"), std::nullopt, false, std::nullopt));
    run(chat_service->chat_stopped_handle(with_project, session_id, "m-9"));
    EXPECT_EQ(snapshots->finished,
              (std::vector<std::string>{session_id + "/m-9/", session_id + "/u-1/p1"}));

    // A turn whose message is stored acts on it, whatever the session's newest answer is: its own user
    // message, or for a resumed answer the message that answer replies to.
    auto own = user_message(session_id, 2, "again");
    own.message_id = "u-2";
    auto resumed = answer(session_id, 3, "u-3");
    resumed.message_id = "a-3";
    auto newest = answer(session_id, 4, "u-1");
    // The last two text arguments are the message replied to and the row's own id. "u-2" is thus a
    // user message, "a-3" an answer to "u-3", and the row added last an answer to "u-1" that the
    // fallback would pick.
    run(service->create_with_auto_index(session_id, own.content, own.role, own.message_type, std::nullopt,
                                        std::string("u-2"), false, std::nullopt));
    run(service->create_with_auto_index(session_id, resumed.content, resumed.role, resumed.message_type,
                                        std::string("u-3"), std::string("a-3"), false, std::nullopt));
    run(service->create_with_auto_index(session_id, newest.content, newest.role, newest.message_type,
                                        std::string("u-1"), std::nullopt, false, std::nullopt));
    // The earlier entries are dropped so that the comparison below covers just the next three
    // calls.
    snapshots->finished.clear();
    run(chat_service->chat_stopped_handle(with_project, session_id, "u-2"));
    run(chat_service->chat_stopped_handle(with_project, session_id, "a-3"));
    // The stored message is found by its id although the session named here is another one, and
    // that session's name is passed on unchanged.
    run(chat_service->chat_stopped_handle(with_project, "other-session", "u-2"));
    EXPECT_EQ(snapshots->finished, (std::vector<std::string>{session_id + "/u-2/p1", session_id + "/u-3/p1",
                                                             "other-session/u-2/p1"}));
}

TEST_F(ChatServiceRoad, TitleIsStoredAndAForkNeedsAMessageOfTheSession) {
    ASSERT_TRUE(run(chat_service->update_session_title(session_id, "A title")));
    auto session = run(sessions->get_by_session_id(session_id));
    ASSERT_TRUE(session);
    EXPECT_EQ(session->session_title, std::optional<std::string>("A title"));

    // The session has no message "m-1", so there is no point to fork from and the call must fail.
    auto missing = run(chat_service->fork_session(session_id, "m-1", "p1"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "[chat] system error: Target message not found");
}

// A user-configured model's keys reach the model call, never the IDE's metadata nor the stored turn.
TEST_F(ChatServiceRoad, TheModelsKeysAreMaskedInTheMetadataAndTheStoredTurnButNotInTheCall) {
    // Builds each request with the keys in it. The resume needs them again as well, because the
    // stored turn holds only the mask and could not supply them.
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
    // Searching the whole payload catches a key that slipped into a field other than the two
    // checked above. Both test keys begin with "real-" for this purpose.
    EXPECT_EQ(corvo::json::to_text(metadata->payload).find("real-"), std::string::npos);
    run(chat_service->stop_chat(nullptr, session_id, id("k1")));
    ASSERT_TRUE(chat_service->turn_tasks().wait_idle(std::chrono::seconds(30)));

    auto turns = run(turn_service->get_many_by_reply_to_message_id(id("k1")));
    ASSERT_TRUE(turns && turns->size() == 1u);
    const auto& stored = turns->front().context.persist_user_message_context.model_info;
    EXPECT_EQ(stored.ak, "***");
    EXPECT_EQ(stored.sk, "***");
    // The raw column is searched as well, since the typed fields above would not show a copy of
    // the keys elsewhere in the stored context.
    EXPECT_EQ(rows("chat_turn", "context LIKE '%real-%'"), 0);

    // the turn that is resumed from the stored row calls the model with the real keys again
    auto resumed = run(chat_service->resume_chat(keyed(turns->front().response_message_id)));
    // Only the one refusal after a stop is tried again; a different error goes on to the assertion
    // below and fails the test with its text.
    if (!resumed && resumed.error().payload_text() == "Session " + session_id + " is cancelling")
        resumed = run(chat_service->resume_chat(keyed(turns->front().response_message_id)));
    ASSERT_TRUE(resumed) << resumed.error().display();
    // The resumed turn is still running and may use the task double from another thread, so its
    // list is read under its lock.
    std::lock_guard lock(tasks->mutex);
    // One entry comes from the first chat and one from the resumed turn. Checking both shows that
    // the mask "***" read from the stored row never replaced the keys of the second call.
    ASSERT_EQ(tasks->models.size(), 2u);
    for (const auto& called : tasks->models) {
        EXPECT_EQ(called.ak, "real-ak");
        EXPECT_EQ(called.sk, "real-sk");
    }
}

}  // namespace
}  // namespace chat_message_test
