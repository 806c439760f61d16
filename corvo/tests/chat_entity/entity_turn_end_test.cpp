// The chat context entity over a real agent database: the end of a turn, its queuing and its
// cancel.
#include "fixture.hpp"

#include "domain/records/plan/plan_files.hpp"
#include "domain/chat/assistant_task_content.hpp"

namespace chat_entity_test {
namespace {

using namespace std::chrono_literals;
using dal_test::count_lines;
using dal_test::log_capture;

// ---- end of a turn ----

TEST_F(Entity, FinishWritesTheFinalContentByMessageTypeAndSendsOneDone) {
    // One way a turn can end: the message type, the value handed to finish, and a check of the
    // content stored for it.
    struct Case {
        ChatMessageType type;
        bj::value value;
        std::function<void(const chat_message::ChatMessageContent&)> check;
    };
    // How the value is read depends on the message type. Chat takes only strings, so a reasoning
    // of 3 is dropped and a content of 42 becomes "". General turns the value into one text part,
    // 42 as "42" and "plain" without quotes. Task stores the object as it is.
    const std::vector<Case> cases = {
        {ChatMessageType::chat, bj::object{{"content", "final"}, {"reasoning_content", 3}},
         [](const auto& c) {
             EXPECT_EQ(std::get<chat_message::ChatContent>(c).content, "final");
             EXPECT_EQ(std::get<chat_message::ChatContent>(c).reasoning_content, std::nullopt);
         }},
        {ChatMessageType::chat, bj::object{{"content", 42}},
         [](const auto& c) { EXPECT_EQ(std::get<chat_message::ChatContent>(c).content, ""); }},
        {ChatMessageType::general, bj::value(42),
         [](const auto& c) {
             const auto& parts = std::get<chat_message::GeneralContent>(c).parts;
             ASSERT_EQ(parts.size(), 1u);
             EXPECT_EQ(std::get<TextPart>(parts[0]).text_content.get(), "42");
         }},
        {ChatMessageType::general, bj::value("plain"),
         [](const auto& c) {
             EXPECT_EQ(std::get<TextPart>(std::get<chat_message::GeneralContent>(c).parts[0]).text_content.get(), "plain");
         }},
        {ChatMessageType::task, bj::object{{"k", 1}},
         [](const auto& c) {
             EXPECT_EQ(std::get<chat_message::TaskContent>(c).task_id, "task-1");
             EXPECT_EQ(std::get<chat_message::TaskContent>(c).content, (bj::value(bj::object{{"k", 1}})));
         }},
    };
    for (const auto& c : cases) {
        // Each case gets a stored turn of its own type, as the response message has to match the
        // content written to it.
        store_turn(c.type);
        auto e = entity();
        // Builds streamed content in the shape that belongs to the message type of the case.
        auto streamed = [&](std::string text) -> TypedMessageContent {
            if (c.type == ChatMessageType::chat) return ChatContent{text, std::nullopt};
            if (c.type == ChatMessageType::general) return GeneralContent{{ContentPart{0, text}}};
            return TaskContent{"task-1", "", bj::object{{"streamed", text}}};
        };
        run(e->update_content_message(streamed("streamed")));
        // 100 ms is inside the throttle interval: "streamed" is already stored and "pending" is
        // held when finish comes.
        clock.advance(100ms);
        run(e->update_content_message(streamed("pending")));
        run(e->finish(TurnOutcome(c.value)));
        auto seen = drain();
        // A single done, and no event for the content itself.
        ASSERT_EQ(names(seen), (std::vector<std::string>{"done"}));
        EXPECT_EQ(seen[0].payload.at("status"), bj::value("completed"));
        EXPECT_EQ(reload_turn().status, ChatTurnStatus::completed);
        c.check(response_content());
        // The pending streamed update is not written after the final content.
        run(e->flush_content_message());
        // The same check again after the flush: finish must have dropped the pending update, or
        // "pending" would now replace the final content.
        c.check(response_content());
    }
}

// A failed outcome brings no final content, so the text streamed so far is kept. The stream gets
// one error event and no done after it.
TEST_F(Entity, AFailedFinishSendsOneErrorItemStoresTheFailureAndKeepsTheStreamedContent) {
    store_turn();
    auto e = entity();
    run(e->send_text_message({std::nullopt, "partial"}));
    // This longer text is still held by the throttle when the turn fails. It is found in the row
    // below, so the failing finish writes what is pending instead of dropping it.
    run(e->send_text_message({std::nullopt, "partial answer"}));
    // Clears the two text events so that only what finish sends is compared.
    drain();
    run(e->finish(TurnOutcome(std::unexpected(protocol::ErrorResponse{500, "model down", std::nullopt}))));
    auto seen = drain();
    ASSERT_EQ(names(seen), (std::vector<std::string>{"error"}));
    EXPECT_EQ(seen[0].payload.at("code"), bj::value(500));
    auto turn = reload_turn();
    EXPECT_EQ(turn.status, ChatTurnStatus::failed);
    ASSERT_TRUE(turn.error);
    EXPECT_EQ(turn.error->message, "model down");
    EXPECT_EQ(chat_text(), "partial answer");
    EXPECT_EQ(count_lines(log_capture().lines(), "chat finished with error: Error 500: model down"), 1u);
}

// Each queuing call sends a notification and then the queuing event, and replaces the remembered
// queue id. A cancel gives up that last id; streamed output clears it.
TEST_F(Entity, QueuingRemembersTheQueueUntilOutputStreams) {
    store_turn();
    auto calls = std::make_shared<std::vector<std::string>>();
    auto b = full_builder();
    // Stands in for the queue service: it records each id it is asked to cancel and reports
    // success.
    b.cancel_queue_task([calls](const AgentContext&, std::string id)
                            -> boost::asio::awaitable<std::expected<void, std::string>> {
        calls->push_back(id);
        co_return std::expected<void, std::string>{};
    });
    auto e = build(std::move(b));

    RequestWaitInQueueEvent first{"q-1", "wait", 3, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                  std::nullopt};
    // Copies the first event and adds a notice as JSON text. The copy must be made before the id
    // and the notice are changed.
    RequestWaitInQueueEvent second = first;
    second.queue_id = "q-2";
    second.notify_event = R"({"notify_type":2,"usage_type":7})";
    run(e->queuing(first));
    run(e->queuing(second));
    auto seen = drain();
    ASSERT_EQ(names(seen), (std::vector<std::string>{"notification", "queuing", "notification", "queuing"}));
    EXPECT_EQ(seen[0].payload.at("notification_type"), bj::value("queue"));
    // Without a notify_event the turn is not on the fast finish path; the decoded notice of the
    // second event turns the flag to true.
    EXPECT_EQ(seen[0].payload.at("is_fast_finish"), bj::value(false));
    EXPECT_EQ(seen[2].payload.at("is_fast_finish"), bj::value(true));
    EXPECT_EQ(seen[3].payload.at("queue_id"), bj::value("q-2"));

    // A notice that is not JSON: logged, and both events still go out.
    RequestWaitInQueueEvent broken = first;
    broken.queue_id = "q-3";
    broken.notify_event = "not json";
    run(e->queuing(broken));
    auto after_broken = drain();
    ASSERT_EQ(names(after_broken), (std::vector<std::string>{"notification", "queuing"}));
    // The unreadable notice counts as no notice, so the flag falls back to false instead of
    // keeping the true of the previous event.
    EXPECT_EQ(after_broken[0].payload.at("is_fast_finish"), bj::value(false));
    EXPECT_EQ(count_lines(log_capture().lines(), "Failed to deserialize notify_event to NotifyUsageEvent: "), 1u);
    EXPECT_EQ(count_lines(log_capture().lines(), "[ChatContextEntity] queuing with notify_event: not json"), 1u);

    run(e->cancel("user"));
    // Only the latest queue is cancelled. q-1 and q-2 were replaced when the later events came in.
    EXPECT_EQ(*calls, (std::vector<std::string>{"q-3"}));
    EXPECT_EQ(count_lines(log_capture().lines(), "cancel queue task success"), 1u);

    // Output after queuing means the request left the queue: a later cancel calls nothing.
    store_turn();
    auto again = full_builder();
    again.cancel_queue_task([calls](const AgentContext&, std::string id)
                                -> boost::asio::awaitable<std::expected<void, std::string>> {
        calls->push_back(id);
        co_return std::expected<void, std::string>{};
    });
    auto e2 = build(std::move(again));
    run(e2->queuing(first));
    // A single chunk is enough to make the entity forget the queue id.
    run(e2->send_text_message({std::nullopt, "out"}));
    run(e2->cancel("user"));
    // The recorder is shared with the first half of the test, so the 1 is the earlier q-3 and the
    // second cancel added nothing.
    EXPECT_EQ(calls->size(), 1u);
}

// The call to the queue service has a time limit. When it runs out, the cancel logs that and goes
// on to end the turn as usual.
TEST_F(Entity, CancelOfAQueuedTurnGivesUpOnASilentQueueServiceAndStillCancels) {
    store_turn();
    auto b = full_builder();
    b.cancel_queue_task([](const AgentContext&, std::string) -> boost::asio::awaitable<std::expected<void, std::string>> {
        // Never answers.
        boost::asio::steady_timer forever(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
        co_await forever.async_wait(boost::asio::use_awaitable);
        co_return std::expected<void, std::string>{};
    });
    auto e = build(std::move(b));
    // The turn has to be queued first; without a remembered queue id the cancel would not call the
    // service at all.
    run(e->queuing({"q-9", "wait", 1, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
    drain();
    // The limit is measured by a clock of the fixture, so the test does not really wait. It must
    // be set before the cancel starts.
    queue_time->passed = true;  // the whole limit passes at once
    run(e->cancel("stop"));
    EXPECT_EQ(count_lines(log_capture().lines(), "cancel queue task timeout"), 1u);
    // The limit was asked for exactly once, with ten seconds.
    EXPECT_EQ(queue_time->asked, (std::vector<std::chrono::steady_clock::duration>{std::chrono::seconds(10)}));
    auto seen = drain();
    ASSERT_EQ(names(seen), (std::vector<std::string>{"done"}));
    EXPECT_EQ(seen[0].payload.at("status"), bj::value("canceled"));
    auto turn = reload_turn();
    EXPECT_EQ(turn.status, ChatTurnStatus::canceled);
    // The flag in the stored context is what marks the turn as ended by the user, apart from its
    // status.
    EXPECT_EQ(turn.context.is_user_canceled, true);
}

// A cancel that arrives after the end must not rewrite the result. The client still gets a done
// with "canceled", while the row keeps "completed" and the user-cancel flag stays unset.
TEST_F(Entity, CancelOfACompletedTurnOnlySendsDone) {
    store_turn();
    auto e = entity();
    run(e->finish(TurnOutcome(bj::object{{"content", "x"}})));
    // Removes the done sent by finish, so the one seen later is that of the cancel.
    drain();
    run(e->cancel("late"));
    auto seen = drain();
    ASSERT_EQ(names(seen), (std::vector<std::string>{"done"}));
    EXPECT_EQ(seen[0].payload.at("status"), bj::value("canceled"));
    auto turn = reload_turn();
    EXPECT_EQ(turn.status, ChatTurnStatus::completed);
    EXPECT_EQ(turn.context.is_user_canceled, std::nullopt);
}

// The cancel walks through the tool calls of the task content and compares each with its marks in
// the key-value store. Writes that were started but not finished get a snapshot, and the content
// is then closed with a finish item.
TEST_F(Entity, CancelRecordsTheSnapshotOfInterruptedWritesOnceAndClosesTheTaskContent) {
    store_turn(ChatMessageType::task);
    // The plan file is looked up by session, so the context needs the session id before the entity
    // is built.
    agent_context.chat_session_id = session_id;
    auto e = entity();
    // The task content: one interrupted Write, one finished one, one not started, one without a path.
    auto plan = [](std::string id, std::string name, bj::value params) {
        MessageInfo info;
        info.message_type = MessageInfoType::plan_item;
        MessagePlanItem item;
        item.id = id;
        item.agent_id = "agent-a";
        item.tool_call_info.id = id;
        item.tool_call_info.name = std::move(name);
        item.tool_call_info.params = std::move(params);
        info.plan_item = item;
        return info;
    };
    // Five calls: c1 was interrupted, c2 is finished, c3 has no marks, c4 names its file under
    // "path" instead of "file_path", and c5 has no path in its parameters and relies on the
    // session's plan file. The "stale" user id must be replaced.
    bj::value task = bj::object{{"task_id", "task-1"},
                                {"user_message_id", "stale"},
                                {"messages", bj::array{json::encode(plan("c1", "Write", bj::object{{"file_path", "a.txt"}})),
                                                       json::encode(plan("c2", "Write", bj::object{{"file_path", "b.txt"}})),
                                                       json::encode(plan("c3", "write_to_file", bj::object{{"file_path", "c.txt"}})),
                                                       json::encode(plan("c4", "Write", bj::object{{"path", "d.txt"}})),
                                                       json::encode(plan("c5", "ExitPlanMode", bj::object{}))}}};
    ASSERT_TRUE(run(service->update_content_by_message_id(response_message_id,
                                                          chat_message::TaskContent{"task-1", task, "sum"})));
    auto& kv = *agent_context.kv_store;
    {
        // The store has its own mutex, held while the marks are put in place and released before
        // the cancel runs.
        std::lock_guard lock(kv.m);
        // Marks are keyed by call id and path. For c1 the file existed with "x" and had reached
        // "xy", so it counts as modified.
        kv.values["write_file_toolcall_in_progress_first_flag:c1:a.txt"] = "1";
        kv.values["write_file_toolcall_file_exists:c1:a.txt"] = "1";
        kv.values["write_file_toolcall_old_content:c1:a.txt"] = "x";
        kv.values["write_file_toolcall_latest_content:c1:a.txt"] = "xy";
        kv.values["write_file_toolcall_in_progress_first_flag:c2:b.txt"] = "1";
        // The done mark is what makes the cancel skip c2, although its first flag is set as well.
        kv.values["write_file_toolcall_finished_snapshot_done:c2:b.txt"] = "1";
        // c5 has no mark for an existing file and no old content, so its snapshot is an addition
        // with an empty old side.
        kv.values["write_file_toolcall_in_progress_first_flag:c5:plan-" + session_id + ".md"] = "1";
        kv.values["write_file_toolcall_latest_content:c5:plan-" + session_id + ".md"] = "# plan";
    }
    // ExitPlanMode carries no path, so the cancel can find the file of c5 only through this
    // registry entry.
    plan::plan_file_registry().record(session_id, "plan-" + session_id + ".md");
    run(e->cancel("user"));

    // Two updates for each recorded call, one under the call id and one with the latest state: c1
    // at 0 and 1, c5 at 2 and 3.
    ASSERT_EQ(snapshots->updates.size(), 4u);
    // The plan file of the session, new: an added file.
    EXPECT_EQ(snapshots->updates[2].snapshot_diff_data.file_infos[0],
              (snapshot::DiffFileInfo{"plan-" + session_id + ".md", "", "# plan", "ai", "added", std::nullopt}));
    const auto& by_call = snapshots->updates[0];
    EXPECT_EQ(by_call.toolcall_id, "c1");
    ASSERT_EQ(by_call.snapshot_diff_data.file_infos.size(), 1u);
    EXPECT_EQ(by_call.snapshot_diff_data.file_infos[0], (snapshot::DiffFileInfo{"a.txt", "x", "xy", "ai", "modified", std::nullopt}));
    // The latest state again has the current content on both sides, here "xy", as opposed to "x"
    // and "xy" for the call.
    EXPECT_EQ(snapshots->updates[1].snapshot_diff_data.file_infos[0], (snapshot::DiffFileInfo{"a.txt", "xy", "xy", "ai", "modified", std::nullopt}));
    // The cancel leaves the same done mark that a finished write has, which keeps a later cancel
    // from recording c1 again.
    EXPECT_EQ(kv.values.at("write_file_toolcall_finished_snapshot_done:c1:a.txt"), bj::value("1"));
    const auto lines = log_capture().lines();
    EXPECT_EQ(count_lines(lines, "cancel_snapshot_start, call_id: c1, file_path: a.txt, file_exists: true, "
                                 "file_action: modified, content_len: 2"),
              1u);
    EXPECT_EQ(count_lines(lines, "cancel_snapshot_skip_already_finished, call_id: c2"), 1u);
    EXPECT_EQ(count_lines(lines, "cancel_snapshot_skip_not_started, call_id: c3"), 1u);
    // A call without a usable path is passed over without a log line, unlike c2 and c3, whose
    // skips are logged.
    EXPECT_EQ(count_lines(lines, "call_id: c4"), 0u);

    // The task content now ends with a finish item under the user's reply-to id.
    auto content = std::get<chat_message::TaskContent>(response_content());
    const auto& messages = content.content.at("messages").as_array();
    // The five original items stay and the finish item is appended as the sixth.
    ASSERT_EQ(messages.size(), 6u);
    const auto& finish = messages.back().at("plan_item");
    EXPECT_EQ(finish.at("tool_call_info").at("name"), bj::value("finish"));
    EXPECT_TRUE(std::string(finish.at("tool_call_info").at("id").as_string()).starts_with("user-stop-finish-"));
    // The new item takes the agent id that the earlier items carry.
    EXPECT_EQ(finish.at("agent_id"), bj::value("agent-a"));
    EXPECT_EQ(content.content.at("user_message_id"), bj::value(user_message_id));

    // A second cancel records nothing again.
    run(e->cancel("again"));
    // The done marks set by the first cancel stop c1 and c5 from being recorded twice, so the
    // count stays at four.
    EXPECT_EQ(snapshots->updates.size(), 4u);
}

}  // namespace
}  // namespace chat_entity_test
