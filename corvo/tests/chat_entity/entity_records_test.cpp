// The chat context entity over a real agent database: the file changes and task content it
// records, the finish item, usage and notices.
#include "fixture.hpp"

#include "domain/records/agent_v3/tools/tool_results.hpp"
#include "domain/chat/assistant_task_content.hpp"

namespace chat_entity_test {
namespace {

using dal_test::count_lines;
using dal_test::log_capture;

// One call to update_snapshot_info yields two updates: first the changes under the call id, where
// a rename becomes a deletion plus an addition, then one entry per change with the content as it
// now stands. The fake snapshot service keeps each update it receives even when it reports a
// failure, so both can be inspected here.
TEST_F(Entity, FileChangesAreRecordedPerCallWithRenamePairsThenAsTheirLatestState) {
    agent_context.project_id = "p-1";
    store_turn();
    auto e = entity();
    using framework::tool::FileAction;
    auto change = [](std::string path, std::optional<std::string> renamed, FileAction action) {
        framework::tool::FileToolcallDataChange c;
        c.file_path = std::move(path);
        c.rename_file_path = std::move(renamed);
        c.file_action = action;
        c.old_content = "old";
        c.new_content = "new";
        return c;
    };
    // The flag stays set for the whole call, so both updates fail; that is why the failure line is
    // counted twice below.
    snapshots->fail_updates = true;
    // Only a different target counts as a rename: "a" to "b" and "d" to "e" are split in two,
    // while "c" to "c" stays a single entry with its own action.
    run(e->update_snapshot_info("call-1", {change("a", "b", FileAction::modified), change("c", "c", FileAction::added),
                                           change("d", "e", FileAction::modified)}));
    ASSERT_EQ(snapshots->updates.size(), 2u);  // the first failed; the second still ran
    const auto& by_call = snapshots->updates[0];
    EXPECT_EQ(by_call.project_id, "p-1");
    EXPECT_EQ(by_call.message_id, user_message_id);
    EXPECT_EQ(by_call.toolcall_id, "call-1");
    // Two entries for a to b, one for c and two for d to e make five.
    ASSERT_EQ(by_call.snapshot_diff_data.file_infos.size(), 5u);
    EXPECT_EQ(by_call.snapshot_diff_data.file_infos[0], (snapshot::DiffFileInfo{"a", "old", "", "ai", "deleted", std::nullopt}));
    EXPECT_EQ(by_call.snapshot_diff_data.file_infos[1], (snapshot::DiffFileInfo{"b", "", "new", "ai", "added", std::nullopt}));
    EXPECT_EQ(by_call.snapshot_diff_data.file_infos[2], (snapshot::DiffFileInfo{"c", "old", "new", "ai", "added", std::nullopt}));
    // The pairs are indexes into file_infos, deleted side first: a and b at 0 and 1, d and e at 3
    // and 4. Index 2 is c, which belongs to no pair. Reordering file_infos without these pairs
    // would link the wrong files.
    EXPECT_EQ(by_call.rename_parts, (std::vector<std::pair<std::size_t, std::size_t>>{{0, 1}, {3, 4}}));
    const auto& latest = snapshots->updates[1];
    // The second update describes files rather than a call, so it carries neither a call id nor
    // rename pairs.
    EXPECT_EQ(latest.toolcall_id, std::nullopt);
    EXPECT_FALSE(latest.rename_parts);
    ASSERT_EQ(latest.snapshot_diff_data.file_infos.size(), 3u);
    // Both sides hold the new content and the action is "modified", whatever the change was. A
    // renamed file is listed under its old path here.
    EXPECT_EQ(latest.snapshot_diff_data.file_infos[0], (snapshot::DiffFileInfo{"a", "new", "new", "ai", "modified", std::nullopt}));
    // The message is marked finished once, although both updates before it failed.
    EXPECT_EQ(snapshots->finished, (std::vector<std::string>{user_message_id}));
    EXPECT_EQ(count_lines(log_capture().lines(), "[ChatContextEntityImpl] Update snapshot failed: disk gone"), 2u);
    // The log line names the source paths only; the rename targets b and e do not appear in it.
    EXPECT_EQ(count_lines(log_capture().lines(), "Update snapshot info, changes files: a, c, d"), 1u);
}

// No project_id is set on the agent context, so the call returns an error value with this exact
// text instead of an empty list.
TEST_F(Entity, DiffListNeedsAProjectId) {
    store_turn();
    auto diffs = run(entity()->get_message_ai_edit_file_diff_list(bj::value()));
    ASSERT_FALSE(diffs);
    EXPECT_EQ(diffs.error(), "project_id is None");
}

// Reading accepts an object, where unknown keys are ignored and user_message_id may be absent, or
// an array holding the fields by position. Writing gives the object form.
TEST_F(Entity, TaskContentReadsAsObjectOrArrayAndWritesEveryKey) {
    auto object = json::from_text<ChatAssistantTaskContent>(R"({"task_id":"t","messages":[],"extra":1})");
    ASSERT_TRUE(object);
    EXPECT_EQ(object->user_message_id, std::nullopt);
    // The absent user_message_id comes back as an explicit null and the unknown "extra" is
    // dropped, so a read followed by a write does not preserve foreign keys.
    EXPECT_EQ(json::to_json_text(*object), R"({"task_id":"t","user_message_id":null,"messages":[]})");
    auto array = json::from_text<ChatAssistantTaskContent>(R"(["t",null,[]])");
    ASSERT_TRUE(array);
    EXPECT_EQ(array->task_id, "t");
    // By position there is no way to leave a field out: null may stand for user_message_id, but
    // two elements instead of three are an error.
    auto short_array = json::from_text<ChatAssistantTaskContent>(R"(["t",null])");
    ASSERT_FALSE(short_array);
    EXPECT_NE(short_array.error().message.find("struct ChatAssistantTaskContent with 3 elements"), std::string::npos)
        << short_array.error().message;
    auto missing = json::from_text<ChatAssistantTaskContent>(R"({})");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().message.find("task_id"), std::string::npos) << missing.error().message;
}

// The stored messages decide the outcome: a complete finish item is left alone, a failed one gets
// a new result in place, and an empty list gains a new item. The return value is the item written,
// or nullopt when nothing was.
TEST_F(Entity, FinishItemIsAddedOrRefreshedUnlessACompleteOneIsThere) {
    store_turn(ChatMessageType::task);
    auto finish_item = [](bj::value result) {
        MessageInfo info;
        info.message_type = MessageInfoType::plan_item;
        MessagePlanItem item;
        item.tool_call_info.id = "f-1";
        item.tool_call_info.name = "finish";
        item.tool_call_info.params = bj::object{{"summary", "done it"}};
        item.tool_call_info.result = std::move(result);
        info.plan_item = item;
        return json::encode(info);
    };
    // Writes through the message service directly, so the content throttle of the entity plays no
    // part. A failing ASSERT_TRUE leaves only this lambda, not the test.
    auto store_messages = [&](bj::array messages) {
        // user_message_id starts as null so that the check further down can show the entity
        // filling it in.
        bj::value task = bj::object{{"task_id", "task-1"}, {"user_message_id", nullptr}, {"messages", std::move(messages)}};
        ASSERT_TRUE(run(service->update_content_by_message_id(response_message_id,
                                                              chat_message::TaskContent{"task-1", task, "s"})));
    };
    auto e = entity();

    // A successful finish with products is complete: nothing is written.
    bj::object products = json::encode(agent_v3::tools::FinishDataProducts{}).as_object();
    // Default products alone would list nothing; one preview makes this finish count as having
    // products.
    products["previews"] = bj::array{bj::object{{"title", "x"}}};
    store_messages({finish_item(bj::object{{"status", 0}, {"data", {{"summary", "s"}, {"products", products}}}})});
    EXPECT_EQ(run(e->update_content_message_if_need_upsert_finish("label")), std::nullopt);

    // A failed finish keeps its call id and parameters and gets a new result.
    store_messages({finish_item(bj::object{{"status", 2}, {"error_message", "boom"}})});
    auto refreshed = run(e->update_content_message_if_need_upsert_finish("label"));
    ASSERT_TRUE(refreshed);
    EXPECT_EQ(refreshed->tool_call_info.id, "f-1");
    // The failed item carried a numeric status and an error message; the replacement result has
    // the text "success".
    EXPECT_EQ(refreshed->tool_call_info.result.at("status"), bj::value("success"));
    auto stored = std::get<chat_message::TaskContent>(response_content()).content;
    // Still one message: the failed item was replaced where it stood, not followed by a second
    // one.
    EXPECT_EQ(stored.at("messages").as_array().size(), 1u);
    EXPECT_EQ(stored.at("user_message_id"), bj::value(user_message_id));

    // Empty messages: a new finish item without agent fields.
    store_messages({});
    auto added = run(e->update_content_message_if_need_upsert_finish("message-queue-stop"));
    ASSERT_TRUE(added);
    EXPECT_TRUE(added->tool_call_info.id.starts_with("message-queue-stop-"));
    // The generated id is the label, a dash and 24 more characters.
    EXPECT_EQ(added->tool_call_info.id.size(), std::string("message-queue-stop-").size() + 24);
    // With no earlier item in the list there is no agent id to take over, so the field stays
    // unset.
    EXPECT_EQ(added->agent_id, std::nullopt);

    // Parameters that do not read as the finish tool's: one error line, nothing written.
    store_messages({[] {
        MessageInfo info;
        MessagePlanItem item;
        item.tool_call_info.name = "finish";
        // A bare number cannot be read as the parameter object of the finish tool.
        item.tool_call_info.params = bj::value(3);
        info.plan_item = item;
        return json::encode(info);
    }()});
    EXPECT_EQ(run(e->update_content_message_if_need_upsert_finish("bad")), std::nullopt);
    // The label passed to the call is part of the log line, which tells the callers of this method
    // apart.
    EXPECT_EQ(count_lines(log_capture().lines(), "upsert_finish bad, finish tool run, parse params error: "), 1u);
}

// ---- usage, notices ----

TEST_F(Entity, UsageReportsStoreAndSendTheTurnsFigures) {
    // The two limits are added for the event: 100000 + 8000 gives the max_tokens of 108000 checked
    // below. They are set before the entity is built.
    model.prompt_max_tokens = 100000;
    model.max_tokens = 8000;
    store_turn();
    auto e = entity();
    chat_turn::TokenUsageEvent usage;
    usage.name = "m";
    usage.prompt_tokens = 10;
    usage.total_tokens = 12;
    // The event shows the running totals in thousands, not the figures of the single request: 1234
    // is sent as "1.23" and 5 as "0.005".
    usage.prompt_tokens_total = 1234;
    usage.completion_tokens_total = 5;
    run(e->token_usage(usage));
    // This later report has no totals. It replaces the counts of the first one, but the stored
    // name "m" survives.
    run(e->update_token_usage_from_framework(TokenUsage{1, 2, 3, std::nullopt, std::nullopt}));
    FeeUsageEvent max;
    // The type chooses the slot in the turn context: "max_mode_usage" goes to max_fee_usage, and
    // the event without a type goes to fee_usage. Neither overwrites the other.
    max.type = "max_mode_usage";
    run(e->fee_usage(max));
    run(e->fee_usage(FeeUsageEvent{}));

    auto seen = drain();
    ASSERT_EQ(names(seen), (std::vector<std::string>{"token_usage", "token_usage", "fee_usage", "fee_usage"}));
    EXPECT_EQ(seen[0].payload.at("input"), bj::value("1.23"));
    EXPECT_EQ(seen[0].payload.at("output"), bj::value("0.005"));
    EXPECT_EQ(seen[0].payload.at("max_tokens"), bj::value(108000));
    // Without a total there is no figure to format, so the key is sent as null.
    EXPECT_TRUE(seen[1].payload.at("input").is_null());

    auto stored = reload_turn().context;
    ASSERT_TRUE(stored.token_usage);
    EXPECT_EQ(stored.token_usage->name, "m");
    // 3 from the second report has replaced 12, and the total of 1234 is cleared rather than
    // carried over.
    EXPECT_EQ(stored.token_usage->total_tokens, 3u);
    EXPECT_EQ(stored.token_usage->prompt_tokens_total, std::nullopt);
    ASSERT_TRUE(stored.max_fee_usage && stored.fee_usage);
    EXPECT_EQ(stored.max_fee_usage->type, "max_mode_usage");
    EXPECT_EQ(stored.fee_usage->type, std::nullopt);
}

// A context saved again as it was stored is not written again; a changed one is, and so is one
// saved after a cancel wrote the row.
TEST_F(Entity, TheTurnContextIsWrittenOnlyWhenItChanged) {
    store_turn();
    exec("CREATE TABLE context_writes (n INTEGER)");
    // The trigger fires when an UPDATE names the context column, even if the value is the same. A
    // redundant write would therefore be counted, which comparing the stored text could not show.
    exec("CREATE TRIGGER count_context_writes AFTER UPDATE OF context ON chat_turn "
         "BEGIN INSERT INTO context_writes (n) VALUES (1); END");
    // A failed query gives -1, so it cannot pass for a count of zero.
    auto writes = [] {
        auto row = run(Base::db_->query_first_row({"SELECT COUNT(*) AS n FROM context_writes", {}}));
        return row && *row ? (*row)->get_int("n").value_or(-1) : -1;
    };
    auto e = entity();
    const TokenUsage first{1, 2, 3, std::nullopt, std::nullopt};
    run(e->update_token_usage_from_framework(first));
    run(e->update_token_usage_from_framework(first));
    EXPECT_EQ(writes(), 1);
    run(e->update_token_usage_from_framework(TokenUsage{4, 5, 9, std::nullopt, std::nullopt}));
    EXPECT_EQ(writes(), 2);
    EXPECT_EQ(reload_turn().context.token_usage->total_tokens, 9u);
    run(e->cancel("user"));
    // The count is read again after the cancel because the cancel writes the row too; only the
    // difference from here on matters.
    const auto after_cancel = writes();
    run(e->update_token_usage_from_framework(TokenUsage{4, 5, 9, std::nullopt, std::nullopt}));
    // The usage is the same 4, 5, 9 as before, yet it is written: after a cancel the entity cannot
    // rely on what it last saved still being in the row.
    EXPECT_EQ(writes(), after_cancel + 1);
    // Skipping the write does not skip the event: the repeated report still sent its token_usage,
    // which makes three before the done and one after it.
    EXPECT_EQ(names(drain()), (std::vector<std::string>{"token_usage", "token_usage", "token_usage", "done", "token_usage"}));
}

// The sum of the two limits would be 4294967294, which wraps to -2 in 32 bits. It is held at
// 2147483647 instead.
TEST_F(Entity, TheTokenLimitOfLargeModelLimitsSaturatesInsteadOfWrapping) {
    model.prompt_max_tokens = std::numeric_limits<std::int32_t>::max();
    model.max_tokens = std::numeric_limits<std::int32_t>::max();
    store_turn();
    auto e = entity();
    chat_turn::TokenUsageEvent usage;
    usage.prompt_tokens_total = 1;
    usage.completion_tokens_total = 1;
    run(e->token_usage(usage));
    auto seen = drain();
    ASSERT_EQ(names(seen), std::vector<std::string>{"token_usage"});
    EXPECT_EQ(seen[0].payload.at("max_tokens"), bj::value(std::numeric_limits<std::int32_t>::max()));
}

// Each notice is sent as it comes, but the stored list holds one entry per kind. A repeated kind
// replaces the payload at its first position instead of moving to the end.
TEST_F(Entity, NoticesKeepOnePerKindInFirstArrivalOrder) {
    store_turn();
    auto e = entity();
    NotifyUsageEvent remind;
    remind.notify_type = NotifyType::Remind;
    remind.usage_type = 1;
    run(e->notify_usage(remind));
    NotifyUsageEvent max;
    max.notify_type = NotifyType::MaxModeUsage;
    run(e->notify_usage(max));
    // The same kind again with a new figure: 9 must take the place of 1 at index 0, ahead of the
    // max mode notice that arrived in between.
    remind.usage_type = 9;
    run(e->notify_usage(remind));
    NotifyUsageEvent queue;
    queue.notify_type = NotifyType::QueueWhenFastFinish;
    run(e->notify_usage(queue));

    auto seen = drain();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[1].payload.at("notification_type"), bj::value("max_mode_usage"));
    // No usage was given, and the event shows that as an empty string rather than null.
    EXPECT_EQ(seen[1].payload.at("already_usage"), bj::value(""));
    // This kind has no name of its own in the stream and goes out as "unknown", yet it still takes
    // a slot in the stored list.
    EXPECT_EQ(seen[3].payload.at("notification_type"), bj::value("unknown"));
    auto stored = reload_turn().context.notifications;
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->size(), 3u);
    const auto* first = std::get_if<chat_turn::CommercialRemind>(&(*stored)[0]);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->payload.usage_type, 9u);
}

// Below 10 the form has three decimals, from 10 on two. Digits are cut, not rounded: 999999 gives
// "999.99", where rounding would give 1000.00.
TEST_F(Entity, TokenThousandsForm) {
    const std::vector<std::pair<std::uint32_t, std::string>> cases = {
        {0, "0.000"}, {5, "0.005"}, {9, "0.009"}, {10, "0.01"}, {1234, "1.23"}, {999999, "999.99"}};
    for (const auto& [n, text] : cases) EXPECT_EQ(format_token_thousands(n), text) << n;
}

}  // namespace
}  // namespace chat_entity_test
