// Reading a long history: a read split into id ranges on several connections, and the budgeted
// load that reads raw messages only where a step needs them, against whole records.
#include "storage_fixture.hpp"
#include "history_hooks_helpers.hpp"

#include "domain/history_v2/history_v2_service.hpp"
#include "domain/todo_list/todo_list_service.hpp"

namespace history_test {
namespace {

// Hands out whole records for the budgeted load, as any repository does by default.
class WholeRecordsRepository final : public HistoryV2RepositoryImpl {
public:
    using HistoryV2RepositoryImpl::HistoryV2RepositoryImpl;
    // The qualified call skips the override in HistoryV2RepositoryImpl and runs the base class's
    // default. Every other read still goes through the inherited implementation, so the two kinds
    // of repository differ in this method alone.
    Task<DeferredHistoryRecords> get_history_records_deferred(std::optional<HistoryReaderContext> context,
                                                              std::vector<std::string> message_ids,
                                                              std::optional<std::string> session_id,
                                                              std::optional<std::uint64_t> limit,
                                                              HistoryReadScope scope) override {
        return HistoryV2Repository::get_history_records_deferred(std::move(context), std::move(message_ids),
                                                                 std::move(session_id), limit, std::move(scope));
    }
};

class LongHistory : public HistoryDbSuite<LongHistory> {
protected:
    std::shared_ptr<HistoryV2ServiceImpl> service_over(std::shared_ptr<HistoryV2Repository> repo) {
        return std::make_shared<HistoryV2ServiceImpl>(std::move(repo),
                                                      std::make_shared<todo_list::UnavailableTodoListService>(),
                                                      nullptr, std::make_shared<ServerHistoryRepositoryImpl>(*db_),
                                                      HistoryServiceHooks{no_query_limit});
    }
    // Comparing ids in sequence checks both which records were read and their order.
    static std::vector<std::string> ids_of(const std::vector<HistoryV2Entity>& records) {
        std::vector<std::string> out;
        for (const auto& r : records) out.push_back(r.history_v2_id);
        return out;
    }
};

TEST_F(LongHistory, ARangedReadKeepsTheOrderAndTheFilter) {
    auto repo = std::make_shared<HistoryV2RepositoryImpl>(*db_);
    // The session and message ids are made per run, so the expected list need only account for the
    // rows stored below.
    const std::string session = fresh("s"), other = fresh("s");
    const std::vector<std::string> messages = {fresh("m"), fresh("m"), fresh("m")};
    std::vector<std::string> live;
    // The divisors 10, 13, 7 and 3 share no factors, so the kinds of row overlap in every
    // combination. Among the first seven rows, 3 belongs to the other session, 5 to another
    // message and 6 is deleted, which leaves 0, 1, 2 and 4 in `live`.
    for (int i = 0; i < 2600; ++i) {
        // Rows of another session and of other messages sit between the ones read.
        const bool foreign = i % 10 == 3;
        auto r = record(foreign ? other : session, i % 13 == 5 ? fresh("m") : messages[i % 3], "step " + std::to_string(i));
        ASSERT_TRUE(run(repo->create(r)));
        if (i % 7 == 6) {
            // Deleted by plain SQL, so `repo`, which created the row, is not told. Its later reads
            // must still leave the row out.
            exec("UPDATE history_v2 SET deleted_at = 5 WHERE history_v2_id = ?", {r.history_v2_id});
        } else if (!foreign && i % 13 != 5) {
            live.push_back(r.history_v2_id);
        }
    }
    // A failed read is reported and then returned as an empty list, so the comparison fails too
    // instead of dereferencing an error.
    auto read = [&](std::optional<std::string> in_session, std::optional<std::uint64_t> limit) {
        auto records = run(repo->get_history_messages_by_message_ids(std::nullopt, messages, in_session, limit,
                                                                      AgentTreeScope{}));
        EXPECT_TRUE(records);
        return records ? ids_of(*records) : std::vector<std::string>{};
    };
    EXPECT_EQ(read(session, std::nullopt), live);
    // A limit keeps the newest ten records, yet still returns them oldest first.
    EXPECT_EQ(read(session, 10), std::vector<std::string>(live.end() - 10, live.end()));
    // Without a session the other session's rows of the same messages are read as well.
    EXPECT_GT(read(std::nullopt, std::nullopt).size(), live.size());

    // A repository that has not decoded the rows before leaves their messages unread; the one that
    // has hands them out whole.
    auto unread_repo = std::make_shared<HistoryV2RepositoryImpl>(*db_);
    auto deferred = run(unread_repo->get_history_records_deferred(std::nullopt, messages, session, std::nullopt,
                                                                  AgentTreeScope{}));
    ASSERT_TRUE(deferred);
    EXPECT_EQ(ids_of(deferred->records), live);
    // Texts and records run in parallel: the text at an index belongs to the record at the same
    // index.
    ASSERT_EQ(deferred->messages_texts.size(), live.size());
    EXPECT_TRUE(deferred->records.front().messages.raw_messages.empty());
    // Parses the text into the record and empties the text. An empty text therefore marks a record
    // that is already whole, as the `decoded` case below also expects.
    read_deferred_messages(deferred->records.front(), deferred->messages_texts.front());
    EXPECT_EQ(deferred->records.front().messages.raw_messages.size(), 1u);
    EXPECT_TRUE(deferred->messages_texts.front().empty());

    // This goes back to `repo`, which has already read these rows above, and not to `unread_repo`.
    // The case depends on those reads coming first.
    auto decoded = run(repo->get_history_records_deferred(std::nullopt, messages, session, std::nullopt,
                                                          AgentTreeScope{}));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(ids_of(decoded->records), live);
    // The right-hand record was filled in by read_deferred_messages above, so this compares late
    // decoding with decoding in full.
    EXPECT_EQ(decoded->records.front().messages, deferred->records.front().messages);
    EXPECT_TRUE(decoded->messages_texts.front().empty());
}

// One session's turn of `count` steps: summaries on every other step (the rest keep a bottom line),
// the user's request with an image and its important section early on, tool calls throughout.
void store_turn(HistoryV2Repository& repo, const std::string& session, const std::string& message_id, int count) {
    // Content depends only on the step's index, so two turns stored under different ids hold the
    // same messages.
    for (int i = 0; i < count; ++i) {
        HistoryV2Entity r = record(session, message_id, "step " + std::to_string(i));
        auto& raw = r.messages.raw_messages;
        raw[0].tool_calls = std::vector<LLMRawToolcallItem>{
            {0, "call-" + std::to_string(i), "function", {"Read", R"({"path":"a.cpp"})"}}};
        LLMRawChatMessage result = message("tool", std::string(200, 'r'));
        // The result repeats its step's call id, which ties it to the call it answers.
        result.tool_call_id = "call-" + std::to_string(i);
        raw.push_back(result);
        if (i == 2) {
            LLMRawChatMessage user = message("user", "fix the parser");
            user.content.push_back(LLMRawMultiContent{LLMRawContentType::image_url, std::nullopt,
                                                      LLMRawChatImageURL{"https://img/a_800x600", std::nullopt},
                                                      std::nullopt});
            // Inserted only after the call was set, since the code above reaches the assistant
            // message as raw[0]. From here on step 2 holds user, assistant and tool, in that
            // order.
            raw.insert(raw.begin(), user);
            r.messages.important_user_message_prompt_section =
                ImportantUserMessagePromptSection{"fix the parser", "keep tests green", std::nullopt, std::nullopt};
        }
        // Odd steps get a summary and even ones a bottom line, so step 2 with the user's request
        // has only a bottom line.
        if (i % 2) {
            r.summary = "summary " + std::to_string(i);
        } else {
            r.messages.bottom_line_tool_call_summary = "bottom line " + std::to_string(i);
        }
        r.messages.mode = HistoryV2MessagesMode::FunctionCall;
        r.token_usage = 1000;
        // A fatal assertion leaves only this helper, which has to return void for it. The caller
        // carries on with a shorter turn.
        ASSERT_TRUE(run(repo.create(r)));
    }
}

TEST_F(LongHistory, TheBudgetedLoadReadsTheSameAsFromWholeRecords) {
    // The two services differ only in their repository, so a difference between the loads can only
    // come from reading messages late.
    auto deferred = service_over(std::make_shared<HistoryV2RepositoryImpl>(*db_));
    auto whole = service_over(std::make_shared<WholeRecordsRepository>(*db_));
    auto model = std::make_shared<model::CustomModel>();
    model->model_name = "m";
    model->multimodal = true;
    struct Case {
        const char* name;
        std::uint64_t budget;
        int steps;
    };
    // By stored usage of 1000 a step, 12 steps make 12000, well under 100000, while 30 steps make
    // 30000, over both 8000 and 500. The names only label the output; the checks compare the two
    // loads with each other.
    for (const Case& c : {Case{"within the budget", 100000, 12}, Case{"compacted", 8000, 30},
                          Case{"only the fallback fits", 500, 30}}) {
        SCOPED_TRACE(c.name);
        std::vector<HistoryLoadResult> loads;
        for (auto* service : {deferred.get(), whole.get()}) {
            chat::AgentContext context;
            // Each service loads its own copy of the turn under new ids. The loads can be equal
            // only if neither id shows up in the loaded messages.
            context.chat_session_id = fresh("s");
            const std::string message_id = fresh("m");
            // Written through a separate repository, so the one under test has not met these rows.
            // Had it decoded them already, it would hand them out whole and the late path would go
            // untested.
            store_turn(*std::make_shared<HistoryV2RepositoryImpl>(*db_), *context.chat_session_id, message_id, c.steps);
            auto loaded = run(service->load_history_messages(context, nullptr, model, {message_id}, c.budget, true,
                                                             false, std::nullopt, nullptr));
            ASSERT_TRUE(loaded) << loaded.error().message;
            // The order follows the loop: index 0 is the late read and index 1 the whole one.
            loads.push_back(std::move(*loaded));
        }
        EXPECT_EQ(loads[0].messages, loads[1].messages);
        EXPECT_EQ(loads[0].compacted, loads[1].compacted);
        EXPECT_EQ(loads[0].fallback_over_limit, loads[1].fallback_over_limit);
        // Two empty loads would also be equal, so this makes sure something was loaded, even with
        // a budget of 500.
        EXPECT_FALSE(loads[0].messages.empty());
    }
}

}  // namespace
}  // namespace history_test
