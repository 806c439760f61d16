// Client records in the server's form for the ids the agent server misses, brand masking of them,
// and the edit-tool adapter.
#include "storage_fixture.hpp"
#include "history_hooks_helpers.hpp"

#include "domain/history_v2/edit_tool_adapter.hpp"
#include "domain/history_v2/missing_histories.hpp"
#include "domain/todo_list/todo_list_service.hpp"

namespace history_test {
namespace {

// Answers each fetch with the configuration it was built with, so a masking result depends only on
// the texts and on the configuration name the test passes.
class FixedMbConfig final : public branding::MbConfigSource {
public:
    explicit FixedMbConfig(dynamic_config::MbConfig c) : config(std::move(c)) {}
    boost::asio::awaitable<std::expected<dynamic_config::MbConfig, std::string>> fetch_mb_config() override {
        co_return config;
    }
    dynamic_config::MbConfig config;
};

// The service reads through the same repo and servers objects that the test writes to, so a row
// stored directly through either one is visible to the service without going through its own save
// path.
class MissingHistories : public HistoryDbSuite<MissingHistories> {
protected:
    void SetUp() override {
        HistoryDbSuite::SetUp();
        repo = std::make_shared<HistoryV2RepositoryImpl>(*db_);
        servers = std::make_shared<ServerHistoryRepositoryImpl>(*db_);
        service = std::make_shared<HistoryV2ServiceImpl>(repo, std::make_shared<todo_list::UnavailableTodoListService>(),
                                                         nullptr, servers, HistoryServiceHooks{no_query_limit});
    }
    std::shared_ptr<HistoryV2RepositoryImpl> repo;
    std::shared_ptr<ServerHistoryRepositoryImpl> servers;
    std::shared_ptr<HistoryV2ServiceImpl> service;
};

TEST_F(MissingHistories, ServerRecordsFirstThenClientRecords) {
    adapter::ServerHistory known;
    known.history_id = fresh("srv");
    known.messages = "{}";
    ASSERT_TRUE(run(servers->insert_or_update_server_history(known)));
    auto local = record("session", "m");
    // The two counts land in different fields. With no compressed count, the converted record's
    // token_usage is 0, while the record's own 12 becomes item_token_usage.
    local.compress_token_usage.reset();
    local.token_usage = 12;
    ASSERT_TRUE(run(repo->create(local)));

    // One id is known as a server record, one only as a client record and one not at all. The last
    // is dropped without an error, which is why two results are expected for three ids.
    auto found = run(get_server_histories_from_missing_ids(std::nullopt, *service,
                                                           {known.history_id, local.history_v2_id, "nowhere"}));
    ASSERT_TRUE(found);
    ASSERT_EQ(found->size(), 2u);
    EXPECT_EQ(found->at(0).history_id, known.history_id);
    const auto& client = found->at(1);
    EXPECT_EQ(client.history_id, local.history_v2_id);
    EXPECT_EQ(client.conversation_id, "session");
    EXPECT_EQ(client.history_source, "client");
    EXPECT_EQ(client.token_usage, 0);
    EXPECT_EQ(client.item_token_usage, 12);
    EXPECT_EQ(client.is_deleted, std::optional<bool>(false));

    // Local records given: no read, only those among the client ids.
    auto other = record("session", "m");
    // The record named other was never stored and its id is not asked for, so it must not appear.
    // Only local passes the filter.
    auto given = run(get_server_histories_from_missing_ids(std::vector{other, local}, *service, {local.history_v2_id}));
    ASSERT_TRUE(given);
    ASSERT_EQ(given->size(), 1u);
    EXPECT_EQ(given->at(0).history_id, local.history_v2_id);

    // A deleted_at of 5 reads as deleted; the same record before this assignment converted to
    // false.
    local.deleted_at = 5;
    EXPECT_EQ(to_client_server_history(local).is_deleted, std::optional<bool>(true));
}

TEST(BrandMasking, MasksTheTextsOnlyWhenOnForTheConfiguration) {
    adapter::ServerHistory h;
    h.messages = "Acme IDE said";
    h.summary = "Acme IDE summary";
    h.item_summary = "plain";
    h.source = "Acme IDE";
    // The configuration holds the switch, the configuration names it applies to, and the text
    // replacements.
    FixedMbConfig on({true, {"cfg"}, {dynamic_config::MbRule{"Acme IDE", "the IDE"}}});
    auto masked = run(join_server_history_conversions({h}, on, "cfg"));
    ASSERT_EQ(masked.size(), 1u);
    EXPECT_EQ(masked[0].messages, "the IDE said");
    EXPECT_EQ(masked[0].summary, "the IDE summary");
    // The source contains the masked name too, yet it must come through unchanged: masking covers
    // the message and summary texts.
    EXPECT_EQ(masked[0].source, "Acme IDE");
    // The switch is on, but "other" is not among the configured names, so the text stays as it
    // was.
    EXPECT_EQ(run(join_server_history_conversions({h}, on, "other"))[0].messages, "Acme IDE said");
    EXPECT_TRUE(run(join_server_history_conversions({}, on, "cfg")).empty());
}

TEST(EditToolAdapter, RewritesApplyPatchCallsOfApplyPatchRecords) {
    auto patch_record = [](std::vector<std::pair<std::string, std::string>> calls) {
        HistoryV2Entity r = record("s", "m", "editing");
        r.content_source = "apply_patch";
        r.summary = "patched a.cpp";
        std::vector<LLMRawToolcallItem> items;
        for (auto& [type, name] : calls) items.push_back({0, "c", type, {name, "*** patch"}});
        r.messages.raw_messages[0].tool_calls = items;
        LLMRawChatMessage result = message("tool", "ok");
        result.name = "apply_patch";
        r.messages.raw_messages.push_back(result);
        return r;
    };
    // Three shapes are tried: two function calls, a custom call mixed with a function call, and a
    // function call in a record whose content source is not apply_patch. Only the first may be
    // rewritten.
    std::vector<HistoryV2Entity> records{patch_record({{"function", "apply_patch"}, {"function", "apply_patch"}}),
                                         patch_record({{"custom", "apply_patch"}, {"function", "apply_patch"}})};
    records.push_back(patch_record({{"function", "apply_patch"}}));
    records.back().content_source = "model";
    const auto before = records;
    // With the first argument true, the adapter must leave the whole list untouched.
    run(replace_edit_tools_by_apply_patch(true, records, false));
    EXPECT_EQ(records, before);

    run(replace_edit_tools_by_apply_patch(false, records, false));
    const auto& calls = *records[0].messages.raw_messages[0].tool_calls;
    EXPECT_EQ(calls[0].function_call.name, "edit_file_update_fc");
    EXPECT_EQ(calls[1].function_call.arguments, "{}");
    // The record's summary is appended to the assistant text after a newline, so "editing" and
    // "patched a.cpp" become two lines.
    EXPECT_EQ(records[0].messages.raw_messages[0].content[0].text, "editing\npatched a.cpp");
    EXPECT_EQ(records[0].messages.raw_messages[1].name, "edit_file_update_fc");
    EXPECT_EQ(records[1].messages.raw_messages[0], before[1].messages.raw_messages[0]);  // a custom call keeps all
    EXPECT_EQ(records[2], before[2]);

    // Starts again from the untouched copy, because records has already been rewritten. The last
    // argument switches the new tool name from edit_file_update_fc to update_file.
    auto again = before;
    run(replace_edit_tools_by_apply_patch(false, again, true));
    EXPECT_EQ(again[0].messages.raw_messages[0].tool_calls->at(0).function_call.name, "update_file");
}

}  // namespace
}  // namespace history_test
