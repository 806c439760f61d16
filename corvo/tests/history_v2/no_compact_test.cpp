// MicroCompact and the load without compaction (accumulated-summary checkpoint, dead-loop guard).
#include "storage_fixture.hpp"
#include "history_hooks_helpers.hpp"

#include "domain/history_v2/history_budget.hpp"
#include "domain/history_v2/history_v2_service.hpp"
#include "domain/history_v2/micro_compact.hpp"
#include "domain/rules/rule_service.hpp"
#include "../rules/rule_service_stub.hpp"
#include "domain/rules/rules_attachment.hpp"
#include "domain/history_v2/token_estimation.hpp"
#include "domain/todo_list/todo_list_service.hpp"

namespace history_test {
namespace {

// A tool-call step whose result text weighs about `result_tokens`.
HistoryV2Entity tool_step(const std::string& session, const std::string& message_id, std::string source,
                          std::int64_t result_tokens, std::string arguments = R"({"path":"a"})") {
    // The record holds two raw messages, the assistant's call and the tool's result, tied together
    // by the call id. Every step gets a new id, so two steps with equal arguments are still
    // different calls by id.
    HistoryV2Entity r = record(session, message_id, "calling");
    r.content_source = std::move(source);
    r.messages.raw_messages[0].tool_calls =
        std::vector<LLMRawToolcallItem>{{0, util::new_object_id(), "function", {"Read", std::move(arguments)}}};
    // This turns a token weight into a text length: 20 tokens give (20 - 8) * 10 / 3 = 40
    // characters, and 30000 give 99973. The weight must be at least 8, since a negative length
    // would become a huge size in the cast.
    LLMRawChatMessage result = message("tool", std::string(static_cast<std::size_t>((result_tokens - 8) * 10 / 3), 'r'));
    result.tool_call_id = r.messages.raw_messages[0].tool_calls->at(0).id;
    r.messages.raw_messages.push_back(result);
    r.messages.mode = HistoryV2MessagesMode::FunctionCall;
    return r;
}

class NoCompactLoad : public HistoryDbSuite<NoCompactLoad> {
protected:
    void SetUp() override {
        // The base SetUp has to run first, because the lines below dereference db_.
        HistoryDbSuite::SetUp();
        repo = std::make_shared<HistoryV2RepositoryImpl>(*db_);
        service = std::make_shared<HistoryV2ServiceImpl>(repo, std::make_shared<todo_list::UnavailableTodoListService>(),
                                                         nullptr, std::make_shared<ServerHistoryRepositoryImpl>(*db_),
                                                         HistoryServiceHooks{no_query_limit});
        context.chat_session_id = fresh("s");
        model = std::make_shared<model::CustomModel>();
        model->model_name = "m";
        message_id = fresh("m");
    }
    // A failed assertion here marks the test as failed but returns only from this helper, so the
    // test body continues.
    void store(const HistoryV2Entity& r) { ASSERT_TRUE(run(repo->create(r))); }
    HistoryResult<std::vector<LLMRawChatMessage>> load() {
        return run(service->load_history_messages_no_compact(nullptr, model, context, {message_id},
                                                             HistoryV2MessagesMode::FunctionCall, std::nullopt, nullptr,
                                                             false));
    }
    std::shared_ptr<HistoryV2RepositoryImpl> repo;
    std::shared_ptr<HistoryV2ServiceImpl> service;
    chat::AgentContext context;
    std::shared_ptr<model::CustomModel> model;
    std::string message_id;
};

// Micro compaction is called directly on records that are also stored, so its effect can be
// checked both in the caller's vector and in the database.
TEST_F(NoCompactLoad, MicroCompactClearsOldLargeResults) {
    std::vector<HistoryV2Entity> records;
    // The sizes run from oldest to newest. The results of 30000 and 15000 are cleared, while the
    // one of 10000 and the small ones stay.
    for (std::int64_t tokens : {30000, 15000, 10000, 100, 100, 100})
        records.push_back(tool_step(*context.chat_session_id, message_id, "Read", tokens));
    // The usage on the newest record starts the compaction: 90000 is above 0.85 * 100000 = 85000.
    records.back().compress_token_usage = 90000;
    for (const auto& r : records) store(r);
    model->prompt_max_tokens = 100000;
    auto outcome = run(check_and_exec_micro_compact(*repo, "", records, *model, 0));
    EXPECT_EQ(outcome.micro_compact_toolcall_count, 2u);
    // The two cleared results weigh about 45000 together. The bound leaves 100 tokens for rounding
    // and for whatever remains in their place.
    EXPECT_GE(outcome.micro_compact_token_saved, 44900u);
    EXPECT_EQ(records[0].micro_compacted, true);
    EXPECT_EQ(records[1].micro_compacted, true);
    EXPECT_FALSE(records[2].micro_compacted);
    // The record is read again from the repository, since a mark set only in the vector would be
    // lost by the next load.
    auto stored = run(repo->get_history_messages_by_history_v2_ids({records[0].history_v2_id})).value();
    EXPECT_EQ(stored.at(0).micro_compacted, true);

    // Below the threshold (0.85 of the default 60000) nothing happens.
    model->prompt_max_tokens.reset();
    // The threshold is 0.85 * 60000 = 51000, so this value is the largest whole number below it.
    records.back().compress_token_usage = 50999;
    EXPECT_EQ(run(check_and_exec_micro_compact(*repo, "", records, *model, 0)), MicroCompactOutcome{});
    // Tool names are matched with their case: "Read" steps were compacted above, but "read" is not
    // supported.
    EXPECT_FALSE(micro_compact_supported("read"));
    EXPECT_FALSE(micro_compact_supported("CompactFake"));
}

// Records the message ids whose rules it is asked to clear.
class CountingRules final : public rules::testing::RuleServiceStub {
public:
    std::vector<std::string> message_ids;
    boost::asio::awaitable<rules::Tracked> clear_rules_on_compress(std::string, std::optional<std::string>, bool,
                                                                   std::string message_id) override {
        // The id is recorded before the call reports failure. The load in the test below still has
        // to succeed, so a failed clearing must not stop it.
        message_ids.push_back(std::move(message_id));
        co_return std::unexpected(std::monostate{});  // only logged
    }
};

// The first load has too little history to compact and must leave the rules alone; the second
// compacts and must clear them once.
TEST_F(NoCompactLoad, ALoadThatMicroCompactsClearsTheTurnsRules) {
    auto rules = std::make_shared<CountingRules>();
    HistoryServiceHooks hooks{no_query_limit};
    // The registry's factory returns the same shared object on each call, so the test can inspect
    // the instance that the service used.
    hooks.rules = std::make_shared<rules::RuleServiceRegistry>([rules] { return rules; });
    // The hooks are handed over when the service is built, so the fixture's service is replaced by
    // one that knows the rules.
    service = std::make_shared<HistoryV2ServiceImpl>(repo, std::make_shared<todo_list::UnavailableTodoListService>(),
                                                     nullptr, std::make_shared<ServerHistoryRepositoryImpl>(*db_),
                                                     std::move(hooks));
    store(tool_step(*context.chat_session_id, message_id, "Read", 100));
    ASSERT_TRUE(load());
    EXPECT_TRUE(rules->message_ids.empty());  // nothing compacted

    for (std::int64_t tokens : {30000, 15000, 10000, 100, 100}) {
        auto r = tool_step(*context.chat_session_id, message_id, "Read", tokens);
        // Both small steps carry the usage, so the last record has it and lies above the threshold
        // of 85000 that follows from the limit set below.
        if (tokens == 100) r.compress_token_usage = 90000;
        store(r);
    }
    model->prompt_max_tokens = 100000;
    ASSERT_TRUE(load());
    // Without a chat context the turn's response id is the empty text.
    EXPECT_EQ(rules->message_ids, std::vector<std::string>{""});
}

// The same five stored calls are loaded under different settings, so only the configuration
// decides whether the guard stops the load.
TEST_F(NoCompactLoad, DeadLoopGuardStopsRepeatedCalls) {
    // The steps share tool name and arguments but have different call ids, so the guard cannot be
    // comparing ids.
    for (int i = 0; i < 5; ++i) store(tool_step(*context.chat_session_id, message_id, "Read", 20));
    // Without extra configuration the guard does not run.
    EXPECT_TRUE(load());
    auto extra = extra_config_of({{"stop_duplicated_tool_calls", true}});
    model->extra_config = extra;
    // With no limit given, five equal calls are enough to stop the load. A limit of 6 lets the
    // same five through, and so does a limit of 1.
    auto stopped = load();
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().kind, TaskExecError::Kind::StopDupToolCall);
    EXPECT_EQ(stopped.error().message, "use the same tool calls more than 5 times");
    model->extra_config = extra_config_of({{"stop_duplicated_tool_calls", true}, {"max_duplicated_tool_calls", 6}});
    EXPECT_TRUE(load());
    model->extra_config = extra_config_of({{"stop_duplicated_tool_calls", true}, {"max_duplicated_tool_calls", 1}});
    EXPECT_TRUE(load());

    // The count covers the run of equal calls at the end of the history: the last two match, and
    // the oldest has other arguments, so the result is 2.
    std::vector<HistoryV2Entity> runs{tool_step("s", "m", "Read", 20, "{\"a\":1}"), tool_step("s", "m", "Read", 20),
                                      tool_step("s", "m", "Read", 20)};
    EXPECT_EQ(repeated_tool_call_count(runs, 5), 2u);
}

// Neither the record before the summary nor the text of the record that carries it may show up.
// The summary takes their place, and later turns follow it.
TEST_F(NoCompactLoad, StartsAtTheUsedAccumulatedSummary) {
    auto first = record(*context.chat_session_id, message_id, "old");
    store(first);
    auto summarized = record(*context.chat_session_id, message_id, "summarized");
    // The last field marks the summary as used, which is what makes the load start here. The
    // reminder is placed before the summary text in the result.
    summarized.accumulated_summary = AccumulatedSummary{"the story so far", "session reminder", {}, {}, true};
    store(summarized);
    auto fake = record(*context.chat_session_id, message_id, "fake");
    // This source marks a record that the load leaves out, so "fake" must not appear among the
    // four parts below.
    fake.content_source = "CompactFake";
    store(fake);
    auto user1 = record(*context.chat_session_id, message_id, "u1");
    // The role is set to user so that the turn can merge with the summary, which is also loaded as
    // a user message.
    user1.messages.raw_messages[0].role = "user";
    store(user1);
    auto user2 = record(*context.chat_session_id, message_id, "u2");
    user2.messages.raw_messages[0].role = "user";
    store(user2);

    auto loaded = load();
    ASSERT_TRUE(loaded) << loaded.error().message;
    ASSERT_EQ(loaded->size(), 1u);  // the summary and both user turns merge into one user message
    const auto& parts = loaded->at(0).content;
    ASSERT_EQ(parts.size(), 4u);
    EXPECT_EQ(parts[0].text, "session reminder");
    EXPECT_EQ(parts[1].text, "the story so far");
    EXPECT_EQ(parts[2].text, "u1");
    EXPECT_EQ(parts[3].text, "u2");
}

// The text parts of the loaded messages, in order.
std::vector<std::string> texts_of(const std::vector<LLMRawChatMessage>& messages) {
    std::vector<std::string> out;
    for (const auto& m : messages)
        for (const auto& part : m.content) out.push_back(part.text.value_or(""));
    return out;
}

// The decision can hand its records to the next load and spare it a second read. They may be used
// only while the history is unchanged, and the test covers both sides of that rule.
TEST_F(NoCompactLoad, ALoadTakesTheDecisionsRecordsUntilHistoryIsWritten) {
    store(record(*context.chat_session_id, message_id, "one"));
    store(record(*context.chat_session_id, message_id, "two"));
    auto decided = run(service->check_compact_decision_keeping_read(context, nullptr, model, {message_id}, std::nullopt));
    ASSERT_TRUE(decided) << decided.error().message;
    EXPECT_EQ(decided->decision, CompactDecision::NoCompact);
    ASSERT_TRUE(decided->kept);
    ASSERT_EQ(decided->kept->records.size(), 2u);
    const auto plain = load();
    ASSERT_TRUE(plain);
    auto load_on = [&](KeptHistoryRead kept) {
        return run(service->load_history_messages_no_compact_on(nullptr, model, context, {message_id},
                                                                HistoryV2MessagesMode::FunctionCall, std::nullopt,
                                                                nullptr, false, std::move(kept)));
    };
    // Unchanged history: the load is the same, made on the kept records (a mark in them shows it).
    auto on_kept = load_on(*decided->kept);
    // The argument was a copy, so the kept records are still whole for the marked copy made next.
    ASSERT_TRUE(on_kept);
    EXPECT_EQ(texts_of(*on_kept), texts_of(*plain));
    KeptHistoryRead marked = *decided->kept;
    // The mark exists only in this copy and not in the database. If it shows up in a load, the
    // text must have come from the records passed in.
    marked.records.back().messages.raw_messages[0].content[0].text = "kept";
    auto on_marked = load_on(marked);
    ASSERT_TRUE(on_marked);
    EXPECT_EQ(texts_of(*on_marked).back(), "kept");

    // Any history written since: the load reads for itself.
    store(record(*context.chat_session_id, message_id, "three"));
    // The marked records are now out of date. The load must end with "three" and not with "kept",
    // and it must equal a load that was given no records.
    auto after = load_on(marked);
    ASSERT_TRUE(after);
    const auto fresh_load = load();
    ASSERT_TRUE(fresh_load);
    EXPECT_EQ(texts_of(*after), texts_of(*fresh_load));
    EXPECT_EQ(texts_of(*after).back(), "three");

    // A decision to compact keeps nothing.
    auto large = record(*context.chat_session_id, message_id, "large");
    // A usage of 100000 on the newest record turns the decision into a compaction. The kept
    // records are then empty, so a caller must test for them before use.
    large.compress_token_usage = 100000;
    store(large);
    auto compacting = run(service->check_compact_decision_keeping_read(context, nullptr, model, {message_id}, std::nullopt));
    ASSERT_TRUE(compacting);
    EXPECT_EQ(compacting->decision, CompactDecision::SyncCompact);
    EXPECT_FALSE(compacting->kept);
}

// The texts start with the summary, and two follow for each restored read: its call and its
// result.
TEST(SummaryStrings, RestoresTheNewestReads) {
    std::vector<HistoryV2Entity> records;
    for (int i = 0; i < 3; ++i) {
        auto r = tool_step("s", "m", "Read", 20, "{\"n\":" + std::to_string(i) + "}");
        r.messages.raw_messages[1].content[0].text = "body " + std::to_string(i);
        records.push_back(r);
    }
    records[2].accumulated_summary = AccumulatedSummary{"sum", {}, {}, {}, true};
    // At most two reads are asked for, which gives 1 + 2 * 2 = 5 texts. The newest two are chosen
    // but listed oldest first, so "body 1" comes before "body 2".
    auto texts = load_summary_message_strings(records, 3, 2).value();
    ASSERT_EQ(texts.size(), 5u);
    EXPECT_EQ(texts[0], "sum");
    EXPECT_EQ(texts[1], "<system-reminder>\nCalled the read_file tool with the following input: {\"n\":1}\n</system-reminder>");
    EXPECT_EQ(texts[4], "<system-reminder>\nResult of calling the read_file tool: body 2\n</system-reminder>");
    // A result of 10001 characters is passed over. With room for one read, the next older one
    // takes its place, so the text is "body 1".
    records[2].messages.raw_messages[1].content[0].text = std::string(10001, 'x');
    EXPECT_EQ(load_summary_message_strings(records, 3, 1).value()[2],
              "<system-reminder>\nResult of calling the read_file tool: body 1\n</system-reminder>");
    // Without a summary on the record there is no point to restore from, and the call returns an
    // error instead of an empty list.
    records[2].accumulated_summary.reset();
    EXPECT_EQ(load_summary_message_strings(records, 3, 1).error(), "invalid summarized checkpoint");
}

}  // namespace
}  // namespace history_test
