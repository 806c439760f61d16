// The history service over a real database: saving turns, exception placeholders and the budgeted load.
#include "storage_fixture.hpp"
#include "history_hooks_helpers.hpp"

#include "domain/history_v2/history_v2_service.hpp"
#include "domain/history_v2/token_estimation.hpp"
#include "domain/todo_list/todo_list_service.hpp"

namespace history_test {
namespace {

// The suite shares one database, so each test takes a fresh session id, and the tests use fresh
// message ids, to keep their rows apart. The service has no query limit here, which leaves the
// token budget as the thing that shortens a load.
class HistoryService : public HistoryDbSuite<HistoryService> {
protected:
    void SetUp() override {
        HistoryDbSuite::SetUp();
        repo = std::make_shared<HistoryV2RepositoryImpl>(*db_);
        service = std::make_shared<HistoryV2ServiceImpl>(repo, std::make_shared<todo_list::UnavailableTodoListService>(),
                                                         nullptr, std::make_shared<ServerHistoryRepositoryImpl>(*db_),
                                                         HistoryServiceHooks{no_query_limit});
        context.chat_session_id = fresh("s");
        model = std::make_shared<model::CustomModel>();
        model->model_name = "bench-model";
    }
    // Reads through the repository rather than the service, so assertions see the rows as stored
    // and not as a load would assemble them.
    std::vector<HistoryV2Entity> stored(const std::string& message_id) {
        return run(repo->get_history_messages_by_message_id(message_id, std::nullopt)).value();
    }
    // Loads with the fixture's context and model. A failure is recorded without stopping the test,
    // and an empty result is returned so that the caller can go on; a test that expects an error
    // has to call the service itself.
    HistoryLoadResult load(std::vector<std::string> ids, std::uint64_t limit) {
        auto r = run(service->load_history_messages(context, nullptr, model, std::move(ids), limit, false, false,
                                                    std::nullopt, nullptr));
        EXPECT_TRUE(r) << (r ? "" : r.error().message);
        return r ? std::move(*r) : HistoryLoadResult{};
    }
    // A stored turn of `tokens` tokens with a summary line.
    HistoryV2Entity add(const std::string& message_id, std::int64_t tokens, std::string text) {
        // record() gives each row the same creation time of 1000, so the order step0, step1 and so
        // on that the tests expect cannot come from the time stamps.
        auto r = record(*context.chat_session_id, message_id, text);
        r.token_usage = tokens;
        r.summary = "did " + text;
        EXPECT_TRUE(run(repo->create(r)));
        return r;
    }
    std::shared_ptr<HistoryV2RepositoryImpl> repo;
    std::shared_ptr<HistoryV2ServiceImpl> service;
    chat::AgentContext context;
    std::shared_ptr<model::CustomModel> model;
};

// Keeps one entry per message, with an empty string for a message that has no parts or no text in
// its first part, so positions in the result match positions in the message list.
std::vector<std::string> first_texts(const std::vector<LLMRawChatMessage>& messages) {
    std::vector<std::string> out;
    for (const auto& m : messages) out.push_back(m.content.empty() ? "" : m.content[0].text.value_or(""));
    return out;
}

TEST_F(HistoryService, SavesTurnsAsRecords) {
    const std::string m = fresh("m");
    SaveMessagesArgs args;
    args.message_id = m;
    args.user_message_id = "u";
    args.content_source = "model";
    args.mode = HistoryV2MessagesMode::Raw;
    // The assistant text carries a tool call as JSON, and the user message after it holds that
    // call's output. The save stores this second message under the role "tool".
    args.messages = {message("assistant", R"({"toolcall":{"thought":"look","name":"read","params":{}}})"),
                     message("user", "file body")};
    // Set so that the assertion below can show that the save strips it.
    args.messages[1].content[0].cache_control = LLMCacheControl{};
    // Estimated from the messages as passed, before the role and the cache mark change; the stored
    // token_usage must equal this figure.
    const auto tokens = estimate_messages_tokens(args.messages);
    ASSERT_TRUE(run(service->save_messages(context, nullptr, args)));
    auto saved = stored(m);
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].token_usage, tokens);
    EXPECT_EQ(saved[0].messages.raw_messages[1].role, "tool");
    EXPECT_FALSE(saved[0].messages.raw_messages[1].content[0].cache_control);
    EXPECT_EQ(saved[0].messages.mode, HistoryV2MessagesMode::Raw);
    EXPECT_EQ(saved[0].session_id, *context.chat_session_id);

    // Nothing for a compaction's fake turn or an empty turn; the unsummarized save stores the fake turn.
    args.content_source = "CompactFake";
    // The call succeeds although it writes nothing, so a caller can't tell from the result alone
    // that the turn was skipped.
    ASSERT_TRUE(run(service->save_messages(context, nullptr, args)));
    EXPECT_EQ(stored(m).size(), 1u);
    auto unsummarized = run(service->save_messages_no_summary(context, nullptr, args));
    ASSERT_TRUE(unsummarized);
    ASSERT_EQ(stored(m).size(), 2u);
    // It answers the id of the record it stored.
    EXPECT_EQ(*unsummarized, stored(m).back().history_v2_id);
    args.content_source = "model";
    args.messages.clear();
    ASSERT_TRUE(run(service->save_messages(context, nullptr, args)));
    EXPECT_EQ(stored(m).size(), 2u);
    // An empty turn answers an empty id, not an error. The "?" would show up if the call had
    // failed instead.
    EXPECT_EQ(run(service->save_messages_no_summary(context, nullptr, args)).value_or("?"), "");

    // The session id is taken from the context, and without one the save is refused as a system
    // error, even with messages present.
    chat::AgentContext without_session;
    args.messages = {message("user", "x")};
    auto refused = run(service->save_messages(without_session, nullptr, args));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, TaskExecError::Kind::SystemError);
}

TEST_F(HistoryService, ExceptionPlaceholderNeedsAStoredUserTurn) {
    const std::string user = fresh("m"), answer = fresh("m");
    // No row exists for the user message yet, so the placeholder is refused and nothing is left
    // under the answer's id.
    EXPECT_FALSE(run(service->save_exception_message(context, nullptr, answer, user, ExceptionKind::OutputTruncated,
                                                     true, std::nullopt)));
    EXPECT_TRUE(stored(answer).empty());
    add(user, 5, "question");
    // Each kind has its own text and summary, and the flag picks the role: true stores the
    // placeholder as an assistant message, false as a user message.
    const struct {
        ExceptionKind kind;
        bool assistant;
        std::string text;
        std::string summary;
    } cases[] = {
        {ExceptionKind::OutputTruncated, true,
         "This is not the actual assistant message. The model output was too long and got truncated, so the "
         "assistant response is incomplete and some context is lost.",
         "Model output exceeded the allowed limit, response was truncated and context is lost."},
        {ExceptionKind::UserStopped, false, "There's no assistant response since user stopped the query.",
         "User stopped the query, there's no assistant response."},
    };
    for (const auto& c : cases) {
        // Both cases write under the same answer id and neither replaces the other, hence the two
        // rows at the end.
        auto saved = run(service->save_exception_message(context, nullptr, answer, user, c.kind, c.assistant, "run-1"));
        ASSERT_TRUE(saved);
        EXPECT_EQ(saved->messages.raw_messages.at(0).role, c.assistant ? "assistant" : "user");
        EXPECT_EQ(join_text_parts(saved->messages.raw_messages[0]), c.text);
        EXPECT_EQ(saved->summary, c.summary);
        EXPECT_EQ(saved->content_source, "exception");
        EXPECT_EQ(saved->messages.mode, HistoryV2MessagesMode::Raw);
    }
    EXPECT_EQ(stored(answer).size(), 2u);
}

TEST_F(HistoryService, BudgetedLoadKeepsASummarizedCheckpoint) {
    const std::string m = fresh("m");
    // Ten records of 3000 tokens make 30000: below the first limit of 100000, above the later one
    // of 20000.
    for (int i = 0; i < 10; ++i) add(m, 3000, "step" + std::to_string(i));

    // Everything fits: the records' messages alone.
    auto all = load({m}, 100000);
    EXPECT_FALSE(all.compacted);
    EXPECT_EQ(all.messages.size(), 10u);
    EXPECT_EQ(first_texts(all.messages).front(), "step0");

    // Over the budget: the newest two are kept (defaults 8000 tokens), the rest summarized, and the
    // checkpoint is stored so that the next load starts there too.
    auto compacted = load({m}, 20000);
    EXPECT_TRUE(compacted.compacted);
    // Within 8000 tokens two records fit (6000) and a third would not (9000), so step8 and step9
    // stay. With the summary message in front that makes three messages.
    ASSERT_EQ(compacted.messages.size(), 3u);
    const std::string summary = join_text_parts(compacted.messages[0]);
    EXPECT_EQ(summary.rfind("Summary of the conversation so far:\n", 0), 0u);
    // The summary is built from the records' own summary lines, each followed by a blank line. The
    // line for step7 is the last one in it, as step8 is kept in full.
    EXPECT_NE(summary.find("did step7\n\n"), std::string::npos);
    EXPECT_EQ(summary.find("did step8"), std::string::npos);
    EXPECT_EQ(first_texts(compacted.messages)[1], "step8");
    auto marks = stored(m);
    // Index 8 is step8, the first kept record. It carries the mark that everything before it has
    // been summarized.
    EXPECT_TRUE(marks[8].summarized_above);

    // From the checkpoint on there are 6000 tokens of records plus the summary, which fits in
    // 20000, so this load does not compact again yet gives the same messages.
    auto again = load({m}, 20000);
    EXPECT_FALSE(again.compacted);
    EXPECT_EQ(first_texts(again.messages), first_texts(compacted.messages));
    EXPECT_EQ(stored(m).size(), 10u);  // nothing lost or duplicated
}

TEST_F(HistoryService, FallbackAndEmptyHistory) {
    const std::string m = fresh("m");
    for (int i = 0; i < 3; ++i) add(m, 3000, "step" + std::to_string(i));
    // A limit of 5 is below even one record of 3000 tokens. The load still succeeds: it returns
    // the newest record alone, without a summary message, and flags that the result is over the
    // limit.
    auto fallback = load({m}, 5);
    EXPECT_TRUE(fallback.compacted);
    EXPECT_EQ(fallback.fallback_over_limit, true);
    EXPECT_EQ(first_texts(fallback.messages), (std::vector<std::string>{"step2"}));

    // Calls the service directly because load() would record the expected error as a test failure.
    auto empty = run(service->load_history_messages(context, nullptr, model, {fresh("m")}, 1000, false, false,
                                                    std::nullopt, nullptr));
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message, "load_history_messages failed, empty history list for message ids");

    EXPECT_TRUE(run(service->has_history_message(context, {m})).value());
    EXPECT_FALSE(run(service->has_history_message(context, {fresh("m")})).value());
    EXPECT_TRUE(run(service->has_history_message_in_session(*context.chat_session_id)).value());
}

// Each step of a turn loads its history again: a later load shows what changed in a stored record
// and what was added since, and answers what a fresh service reading the same rows answers.
TEST_F(HistoryService, RepeatedLoadsSeeChangedAndNewRecords) {
    const std::string m = fresh("m");
    std::vector<HistoryV2Entity> added;
    for (int i = 0; i < 3; ++i) added.push_back(add(m, 10, "step" + std::to_string(i)));
    // Loading before the change matters: anything the service retained from this first load would
    // show up later as the old text "step1".
    EXPECT_EQ(first_texts(load({m}, 100000).messages), (std::vector<std::string>{"step0", "step1", "step2"}));
    EXPECT_EQ(join_text_parts(stored(m).at(1).messages.raw_messages.at(0)), "step1");

    // The same record and time stamp, another text.
    auto changed = added[1];
    changed.messages.raw_messages[0] = message("assistant", "step1 rewritten");
    ASSERT_TRUE(run(service->update_history_by_server(changed)));
    add(m, 10, "step3");
    const std::vector<std::string> expected{"step0", "step1 rewritten", "step2", "step3"};
    auto again = load({m}, 100000);
    EXPECT_EQ(first_texts(again.messages), expected);
    EXPECT_EQ(join_text_parts(stored(m).at(1).messages.raw_messages.at(0)), "step1 rewritten");

    // This service has made no loads before, so its answer comes from the rows as they are now.
    // The comparison covers whole messages, not just their first texts.
    auto fresh_service = std::make_shared<HistoryV2ServiceImpl>(
        repo, std::make_shared<todo_list::UnavailableTodoListService>(), nullptr,
        std::make_shared<ServerHistoryRepositoryImpl>(*db_), HistoryServiceHooks{no_query_limit});
    auto cold = run(fresh_service->load_history_messages(context, nullptr, model, {m}, 100000, false, false,
                                                         std::nullopt, nullptr));
    ASSERT_TRUE(cold);
    EXPECT_EQ(cold->messages, again.messages);
    // Nothing changed since the last load by the first service, so repeating it must give the same
    // four texts.
    EXPECT_EQ(first_texts(load({m}, 100000).messages), expected);
}

}  // namespace
}  // namespace history_test
