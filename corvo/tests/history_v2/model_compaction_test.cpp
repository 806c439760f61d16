// Compaction with the model (a fake model service): the prompt, the stored summary, and that the
// task survives: the next loads carry the summary, the open todos and the latest checkpoint; a
// failed or repeated compaction loses and duplicates nothing.
#include "model_compaction_fixture.hpp"

#include "domain/history_v2/history_compaction.hpp"

namespace history_test {
namespace {

TEST_F(ModelCompaction, ThePromptStartsAfterTheNewestSummaryAndFitsTheBudget) {
    std::vector<HistoryV2Entity> records(4, record("s", "m", "turn"));
    for (auto& r : records) r.token_usage = 100;
    records[1].accumulated_summary = AccumulatedSummary{"earlier summary", {}, {}, {}, false};
    records[3].messages.raw_messages[0].content[0].text = "newest";
    const auto entry = CompactPromptEntry{"system text", "go{{ additional_instructions }}"};
    auto prompt = build_compress_prompt(std::string("!"), 1000, records, entry, *model, HistoryV2MessagesMode::FunctionCall).value();
    ASSERT_EQ(prompt.size(), 5u);
    EXPECT_EQ(prompt[0].role, "system");
    EXPECT_EQ(join_text_parts(prompt[1]), "earlier summary");
    EXPECT_EQ(join_text_parts(prompt[3]), "newest");
    EXPECT_EQ(join_text_parts(prompt[4]), "go!");
    // Room for one record only: the newest.
    auto tight = build_compress_prompt(std::nullopt, 120, records, entry, *model, HistoryV2MessagesMode::FunctionCall).value();
    ASSERT_EQ(tight.size(), 4u);
    EXPECT_EQ(join_text_parts(tight[2]), "newest");
    EXPECT_EQ(join_text_parts(tight[3]), "go");
    // No room at all: instructions, summary and user input only.
    EXPECT_EQ(build_compress_prompt(std::nullopt, 5, records, entry, *model, HistoryV2MessagesMode::FunctionCall)->size(), 3u);
    EXPECT_FALSE(build_compress_prompt(std::nullopt, 5, records, {"s", "{% if %}"}, *model,
                                       HistoryV2MessagesMode::FunctionCall));
    EXPECT_EQ(message_token_count(message("user", std::string(33, 'x'))), 10);
}

TEST_F(ModelCompaction, CompactionKeepsTheTask) {
    add_turn("read the code", 400);
    add_turn("found the bug", 700);
    add_turn("started the fix", 1200);
    const auto before = stored();

    answer("The user wants the bug fixed; the cause is found; the fix is under way.", 900, 40);
    ASSERT_TRUE(compact());
    ASSERT_EQ(models->calls.size(), 1u);
    EXPECT_EQ(models->calls[0].usage, model::LLMCallFrom::summary);
    EXPECT_EQ(models->calls[0].messages.front().role, "system");
    auto after = stored();
    ASSERT_EQ(after.size(), before.size());
    ASSERT_TRUE(after.back().accumulated_summary);
    EXPECT_FALSE(after.back().accumulated_summary->accumulated_summary_used);
    EXPECT_EQ(after.back().accumulated_summary->summarized_token_usage, 900u);
    EXPECT_EQ(after.back().accumulated_summary->system_reminder_session_initialized, "reminder");

    // Over the threshold the waiting summary is applied: 1200 - 900 + 40 leaves room.
    auto decision = run(service->check_compact_decision(context, nullptr, model, {message_id}, std::nullopt));
    EXPECT_EQ(decision.value(), CompactDecision::NoCompact);
    EXPECT_TRUE(stored().back().accumulated_summary->accumulated_summary_used);

    // The run goes on: a new turn after the compaction, then the load without compaction.
    add_turn("finished the fix", 300);
    auto messages = run(service->load_history_messages_no_compact(nullptr, model, context, {message_id},
                                                                  HistoryV2MessagesMode::FunctionCall, std::nullopt,
                                                                  nullptr, false));
    ASSERT_TRUE(messages) << messages.error().message;
    ASSERT_GE(messages->size(), 2u);
    const std::string summary = join_text_parts(messages->front());
    EXPECT_NE(summary.find("reminder"), std::string::npos);
    EXPECT_NE(summary.find("the fix is under way"), std::string::npos);
    EXPECT_NE(summary.find("write the fix"), std::string::npos);  // the open todo
    EXPECT_EQ(join_text_parts(messages->back()), "finished the fix");

    // The budgeted load over a tight budget moves the checkpoint (the newest two records stay) and
    // still carries the open todo.
    model->extra_config = extra_config_of({{"v2_kept_history_token_limit", 600}});
    auto budgeted = run(service->load_history_messages(context, nullptr, model, {message_id}, 700, false, false,
                                                       std::nullopt, nullptr));
    ASSERT_TRUE(budgeted) << budgeted.error().message;
    EXPECT_TRUE(budgeted->compacted);
    EXPECT_NE(join_text_parts(budgeted->messages.front()).find("write the fix"), std::string::npos);
    EXPECT_EQ(join_text_parts(budgeted->messages.back()), "finished the fix");
    EXPECT_TRUE(stored()[2].summarized_above);
    EXPECT_EQ(stored().size(), 4u);
}

TEST_F(ModelCompaction, FailedOrRepeatedCompactionsLoseAndDuplicateNothing) {
    add_turn("one", 400);
    add_turn("two", 800);
    models->fail = true;
    auto failed = compact();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "Failed to get summary content from llm: system error: down");
    EXPECT_FALSE(stored().back().accumulated_summary);

    models->fail = false;
    models->script = {adapter::LLMStreamEvent(adapter::ErrorEvent{"quota", 429, {}, {}})};
    EXPECT_EQ(compact().error().message, "Failed to get summary content from llm: quota");
    answer("", 10, 0);
    EXPECT_TRUE(compact());  // an empty answer stores nothing
    EXPECT_FALSE(stored().back().accumulated_summary);

    answer("first", 500, 10);
    ASSERT_TRUE(compact());
    answer("second", 500, 10);
    ASSERT_TRUE(compact());
    auto rows = stored();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows.back().accumulated_summary->summary, "second");
    EXPECT_EQ(join_text_parts(rows[0].messages.raw_messages[0]), "one");
}

}  // namespace
}  // namespace history_test
