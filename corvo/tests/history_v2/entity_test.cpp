// Row conversions of history records, the sub-agent fix-ups and the folding of sub-agent runs.
#include "storage_fixture.hpp"

#include <chrono>
#include <limits>

namespace history_test {
namespace {

// Checks history records without a database, in three layers. The row cases convert a
// HistoryV2Entity to row structs and back. The fix-up cases call the helpers that rewrite a
// parent's record when its sub-agent has finished, was cut off or is itself the reader; each
// appends to `out` and draws on the records waiting in `remaining`. The folding cases then run
// fold_sub_agent_runs over whole lists, where the content source, the agent types and the reader's
// path decide which outcome applies.
TEST(HistoryRow, InsertRowDefaultsTimesAndSaturatesTokens) {
    HistoryV2Entity r = record("s", "m");
    // A zero created_at counts as unset and is filled with the current time, while the nonzero
    // updated_at of 77 is kept.
    r.created_at = 0;
    r.updated_at = 77;
    // 2^40 does not fit a 32-bit column. It has to clamp to 2147483647, because keeping only the
    // low 32 bits would store 0.
    r.token_usage = std::int64_t{1} << 40;
    r.agent_type = AgentType::vond_coder;
    r.accumulated_summary = AccumulatedSummary{"so far", std::nullopt, 5, std::nullopt, true};
    // Read in whole seconds before the conversion, so the default taken afterwards can be compared
    // with it as a lower bound.
    const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
    HistoryV2Row row = to_insert_row(r);
    EXPECT_GE(row.created_at, before);
    EXPECT_EQ(row.updated_at, 77);
    EXPECT_EQ(row.token_usage, std::numeric_limits<std::int32_t>::max());
    EXPECT_EQ(row.agent_type, "vond_coder");
    // An absent run id is stored as an empty string, and the way back below turns the empty string
    // into an absent id again.
    EXPECT_EQ(row.agent_run_id, "");
    ASSERT_TRUE(row.accumulated_summary);

    // The round trip leaves out token_usage, since the clamped value can no longer equal the
    // original.
    HistoryV2Entity back = from_row(row);
    EXPECT_EQ(back.messages, r.messages);
    EXPECT_EQ(back.accumulated_summary, r.accumulated_summary);
    EXPECT_EQ(back.agent_type, AgentType::vond_coder);
    EXPECT_FALSE(back.agent_run_id);
}

// from_row has no error to return, so each column it can't read has to degrade by itself and leave
// the rest of the record usable.
TEST(HistoryRow, UnreadableColumnsFallBackToEmptyValues) {
    HistoryV2Row row;
    row.messages = "not json";
    row.accumulated_summary = "{broken";
    row.agent_type = "no_such_agent";
    // A good value next to three bad ones shows that one failure does not discard the others.
    row.agent_run_id = "run-1";
    HistoryV2Entity r = from_row(row);
    EXPECT_TRUE(r.messages.raw_messages.empty());
    EXPECT_FALSE(r.messages.mode);
    EXPECT_EQ(r.accumulated_summary, AccumulatedSummary{});
    EXPECT_FALSE(r.agent_type);
    EXPECT_EQ(r.agent_run_id, "run-1");
}

// Only the column lists are looked at and no statement runs. A column missing from the list keeps
// its stored value on update.
TEST(HistoryRow, UpdateRowsWriteOnlyTheirColumns) {
    HistoryV2Entity r = record("s", "m");
    auto full = to_update_row(r).set_columns();
    for (auto kept : {"id", "message_id", "created_at", "deleted_at"})
        EXPECT_EQ(std::find(full.begin(), full.end(), kept), full.end()) << kept;
    // The loop proves that four columns are absent. The count also catches a column that is added
    // to or lost from the full update.
    EXPECT_EQ(full.size(), 14u);
    auto partial = to_partial_update_row(r).set_columns();
    // Vector equality compares the order of the columns as well as their names.
    EXPECT_EQ(partial, (std::vector<std::string_view>{"summary", "accumulated_summary", "compress_token_usage",
                                                      "summarized_above", "micro_compacted", "micro_compact_strategy",
                                                      "updated_at"}));
}

// Builds a parent with two messages: the text "calling" with tool call call-1, and a "pending"
// tool message answering the same id. The fix-ups replace or drop that second message, so it has
// to stay last.
HistoryV2Entity call_record(AgentType type, std::string source = "run_agent") {
    HistoryV2Entity r = record("s", "m", "calling");
    r.agent_type = type;
    r.content_source = std::move(source);
    LLMRawChatMessage placeholder = message("tool", "pending");
    placeholder.tool_call_id = "call-1";
    r.messages.raw_messages.front().tool_calls =
        std::vector<LLMRawToolcallItem>{{0, "call-1", "function", {"run_agent", "{}"}}};
    r.messages.raw_messages.push_back(placeholder);
    return r;
}

TEST(SubAgentFixUps, FinishTerminateAndStrip) {
    std::vector<HistoryV2Entity> out, remaining{record("s", "m", "after")};
    HistoryV2Entity child = record("s", "m");
    child.token_usage = 5;
    // The child has a single message, so the result text falls back to "agent finished" instead of
    // quoting the child.
    append_agent_finish_result(out, remaining, call_record(AgentType::builder), child);
    ASSERT_EQ(out.size(), 2u);
    const auto& result = out[0].messages.raw_messages.back();
    EXPECT_EQ(result.role, "tool");
    EXPECT_EQ(result.name, "agent_finish");
    EXPECT_EQ(result.tool_call_id, "call-1");
    EXPECT_EQ(join_text_parts(result),
              "\n<toolcall_status>done</toolcall_status>\n<toolcall_result>agent finished</toolcall_result>\n");
    // The sum includes the child's 5 tokens on top of what record gives the parent, so changing
    // that default changes this number.
    EXPECT_EQ(out[0].token_usage, 15);
    EXPECT_TRUE(remaining.empty());

    // A child with two messages answers with the second one's text.
    out.clear();
    child.messages.raw_messages.push_back(message("tool", "the answer"));
    append_agent_finish_result(out, remaining, call_record(AgentType::builder), child);
    EXPECT_NE(join_text_parts(out[0].messages.raw_messages.back()).find("<toolcall_result>the answer<"),
              std::string::npos);

    // A child without messages leaves everything as it was.
    out.clear();
    // Refilled because the first call emptied it. The unchanged size afterwards shows that a child
    // without messages is rejected before anything is moved.
    remaining = {record("s", "m")};
    append_agent_finish_result(out, remaining, call_record(AgentType::builder), HistoryV2Entity{});
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(remaining.size(), 1u);

    out.clear();
    // `remaining` still holds the record from the case above, so `out` gets the closed call and
    // then that record.
    append_agent_terminated_result(out, remaining, call_record(AgentType::builder));
    ASSERT_EQ(out.size(), 2u);
    // The comparison is exact, and this text ends in a newline and eight spaces, unlike the "done"
    // text.
    EXPECT_EQ(join_text_parts(out[0].messages.raw_messages.back()),
              "\n<toolcall_status>failed</toolcall_status>\n<toolcall_result>The agent running process was "
              "terminated unexpectedly.</toolcall_result>\n        ");

    out.clear();
    remaining = {record("s", "m")};
    // The placeholder goes together with the call, two messages becoming one, because a tool
    // result without its call would answer nothing.
    strip_leading_assistant_tool_calls(out, remaining, call_record(AgentType::builder));
    ASSERT_EQ(out.size(), 2u);
    ASSERT_EQ(out[0].messages.raw_messages.size(), 1u);
    EXPECT_FALSE(out[0].messages.raw_messages[0].tool_calls);

    // A parent that starts with a user message is not pushed; the remaining records are.
    out.clear();
    remaining = {record("s", "m")};
    HistoryV2Entity user_first = record("s", "m");
    user_first.messages.raw_messages.front().role = "user";
    strip_leading_assistant_tool_calls(out, remaining, user_first);
    EXPECT_EQ(out.size(), 1u);
}

// A record with one message whose text serves as its label in the expected lists. The source
// "agent_finish" marks the record that ends a sub-agent's run.
HistoryV2Entity typed(AgentType type, std::string text, std::string source = "") {
    HistoryV2Entity r = record("s", "m", text);
    r.agent_type = type;
    r.content_source = std::move(source);
    return r;
}

// Reads the first message of each record, so no record may be empty. A call keeps its label
// "calling" after folding, because the fix-ups change only what follows the text.
std::vector<std::string> texts(const std::vector<HistoryV2Entity>& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(join_text_parts(r.messages.raw_messages.front()));
    return out;
}

TEST(FoldSubAgentRuns, FoldsFinishedTerminatedAndOwnSegments) {
    // The builder's records b1, calling and b2 are followed by a search run that ends in s2.
    // Folding drops s1 and s2, closes the call as done and keeps b2 after it, so five records
    // become three.
    const std::vector<HistoryV2Entity> finished_run = {
        typed(AgentType::builder, "b1"), call_record(AgentType::builder), typed(AgentType::builder, "b2"),
        typed(AgentType::search, "s1"), typed(AgentType::search, "s2", "agent_finish")};
    auto folded = fold_sub_agent_runs(finished_run, std::nullopt);
    EXPECT_EQ(texts(folded), (std::vector<std::string>{"b1", "calling", "b2"}));
    EXPECT_NE(join_text_parts(folded[1].messages.raw_messages.back()).find("<toolcall_status>done"), std::string::npos);

    // An unfinished sub-agent of another type than the reader: closed as terminated, dropped.
    const std::vector<HistoryV2Entity> unfinished = {call_record(AgentType::builder), typed(AgentType::search, "s1")};
    // The path names builder and chat but not search, so s1 is of no use to this reader and only
    // the closed call is left.
    auto terminated = fold_sub_agent_runs(unfinished, std::vector{AgentType::builder, AgentType::chat});
    ASSERT_EQ(terminated.size(), 1u);
    EXPECT_NE(join_text_parts(terminated[0].messages.raw_messages.back()).find("failed"), std::string::npos);

    // The reader is that sub-agent: the call is stripped and its own records follow.
    auto own = fold_sub_agent_runs(unfinished, std::vector{AgentType::builder, AgentType::search});
    EXPECT_EQ(texts(own), (std::vector<std::string>{"calling", "s1"}));
    // One message is left of two: the placeholder was removed with the call.
    EXPECT_EQ(own[0].messages.raw_messages.size(), 1u);
    // No path: stripped as well.
    EXPECT_EQ(texts(fold_sub_agent_runs(unfinished, std::nullopt)), (std::vector<std::string>{"calling", "s1"}));

    // Two calling segments in a row: the first is left as it is; a finished segment after no call too.
    const std::vector<HistoryV2Entity> two_calls = {call_record(AgentType::builder), call_record(AgentType::search)};
    auto unchanged = fold_sub_agent_runs(two_calls, std::nullopt);
    ASSERT_EQ(unchanged.size(), 2u);
    // Whole records are compared, so the tool call and its "pending" placeholder must both still
    // be there.
    EXPECT_EQ(unchanged[0], two_calls[0]);
    const std::vector<HistoryV2Entity> lone_finish = {typed(AgentType::search, "s", "agent_finish")};
    EXPECT_EQ(fold_sub_agent_runs(lone_finish, std::nullopt), lone_finish);
}

}  // namespace
}  // namespace history_test
