// The chat service's session operations over a real agent database: migration, fork, export, cost
// and input optimisation.
#include "chat_operations_fixture.hpp"

namespace chat_message_test {
namespace {

// ---- migration ----

TEST_F(ChatOperations, MigrationPairsUsersWithAnswersAndMapsTheStatuses) {
    auto legacy = [](std::string role, std::string content, std::string status = "success") {
        chat::ChatMessageToBeMigrated m;
        m.role = std::move(role);
        m.content = std::move(content);
        m.status = std::move(status);
        m.turn_id = fresh_id("legacy");
        return m;
    };
    chat::ChatHistoryToMigrate history;
    history.project_id = fresh_id("p");
    history.session_id = fresh_id("s");
    history.created_at = 1999;
    history.updated_at = 5001;
    history.messages = {legacy("assistant", "orphan"), legacy("user", "dropped"), legacy("user", "kept"),
                        legacy("assistant", "a1", "warning"), legacy("user", ""), legacy("assistant", "a2", "canceled"),
                        legacy("user", "u3"), legacy("assistant", "a3", "Canceled"), legacy("user", "trailing")};
    history.messages[4].multi_media = {{"img-1", "image"}, {"img-2", "image"}};
    history.messages[2].asr_times = 3;
    ASSERT_TRUE(run(chat_service->migrate_chat_history(context(), history)));

    const std::string& id = history.session_id;
    EXPECT_EQ(count("SELECT created_at FROM chat_session WHERE session_id = ?", {id}), 1);
    EXPECT_EQ(count("SELECT updated_at FROM chat_session WHERE session_id = ?", {id}), 5);
    auto page = run(chat_service->get_messages(context(), id, 100, std::nullopt));
    ASSERT_TRUE(page);
    ASSERT_EQ(page->messages.size(), 6u);
    EXPECT_EQ(page->messages[0].message.message_id, history.messages[2].turn_id);
    const auto& images = std::get<GeneralContent>(page->messages[2].message.content).parts;
    EXPECT_EQ(images.size(), 2u);
    const ChatTurnStatus statuses[] = {ChatTurnStatus::failed, ChatTurnStatus::canceled, ChatTurnStatus::completed};
    for (int pair = 0; pair < 3; ++pair) {
        const auto& turn = page->messages[2 * pair + 1].turn;
        ASSERT_TRUE(turn);
        EXPECT_EQ(turn->status, statuses[pair]) << pair;
        EXPECT_EQ(turn->agent_type, corvo::agent_v3::AgentType::chat);
    }
    EXPECT_EQ(page->messages[1].turn->error->code, 1000000);
    EXPECT_EQ(page->messages[1].turn->error->message, "Chat history unknown error");
    EXPECT_EQ(page->messages[3].turn->error->message, "User cancelled");
    EXPECT_EQ(page->messages[1].turn->context.persist_user_message_context.asr_times, 3);
}

// ---- fork and export ----

TEST_F(ChatOperations, AForkCopiesUpToTheTargetAcrossPages) {
    std::vector<std::string> ids;
    const std::string source = conversation("p", 125, &ids);
    ASSERT_TRUE(run(sessions->update_session_title_by_session_id(source, "Fix login form")));
    auto fork = run(chat_service->fork_session(source, ids[229], "p2"));
    ASSERT_TRUE(fork) << fork.error().display();
    EXPECT_EQ(fork->new_session_title, "Fix login form (Fork)");
    EXPECT_EQ(fork->message_count, 230);
    auto copied = run(service->get_multi_by_session_id(fork->new_session_id, 1000, std::nullopt));
    ASSERT_TRUE(copied);
    ASSERT_EQ(copied->items.size(), 230u);
    EXPECT_EQ(std::get<GeneralContent>(copied->items.front().content).parts.size(), 1u);
    EXPECT_EQ(std::get<ChatContent>(copied->items.back().content).content, "answer 115");

    auto elsewhere = run(chat_service->fork_session(source, "not-a-message", "p2"));
    ASSERT_FALSE(elsewhere);
    EXPECT_EQ(elsewhere.error().display(), "[chat] system error: Target message not found");
}

// A failed copy leaves no empty session behind for create_session to hand out.
TEST_F(ChatOperations, AFailedForkCopyRemovesTheNewSession) {
    std::vector<std::string> ids;
    const std::string source = conversation("p", 1, &ids);
    const std::string project = fresh_id("p");
    exec("CREATE TRIGGER refuse_copy BEFORE INSERT ON chat_message WHEN NEW.session_id <> '" + source +
         "' BEGIN SELECT RAISE(ABORT, 'copy refused'); END");
    auto fork = run(chat_service->fork_session(source, ids[1], project));
    exec("DROP TRIGGER refuse_copy");
    ASSERT_FALSE(fork);
    EXPECT_EQ(fork.error().kind, ChatServiceError::Kind::ChatMessage);
    EXPECT_FALSE(*run(sessions->get_first_without_message(project, chat::ChatSessionType::side_chat)));
    EXPECT_EQ(count("SELECT COUNT(*) FROM session_project WHERE project_id = ?", {project}), 0);
}

TEST_F(ChatOperations, ExportWritesTheWholeConversationAndMakesItsFolder) {
    dal_test::TempDir dir("corvo-export-");
    std::vector<std::string> ids;
    const std::string session = conversation("p", 125, &ids);
    const auto path = dir.path / "a" / "b" / "chat.md";
    auto written = run(chat_service->export_past_chat(context(), session, path.string(), std::string()));
    ASSERT_TRUE(written) << written.error().display();
    EXPECT_EQ(*written, path.string());
    std::ifstream in(path);
    std::stringstream body;
    body << in.rdbuf();
    const std::string text = body.str();
    // A stored title is never absent: an untitled session reads as an empty title.
    EXPECT_EQ(text.rfind("# \n\n---\n\n## User\nquestion 1\n\n## Assistant\nanswer 1\n\n", 0), 0u) << text.substr(0, 200);
    EXPECT_TRUE(text.ends_with("## User\nquestion 125\n\n## Assistant\nanswer 125\n\n"));
    std::size_t headings = 0;
    for (std::size_t at = text.find("## "); at != std::string::npos; at = text.find("## ", at + 1)) ++headings;
    EXPECT_EQ(headings, 250u);
}

// The file is written whole or not at all: a write that cannot land leaves nothing behind.
TEST_F(ChatOperations, AFailedExportLeavesNoPartialFile) {
    dal_test::TempDir dir("corvo-export-");
    const std::string session = conversation("p", 1);
    // The target is a folder with a file in it: the finished text cannot replace it.
    const auto path = dir.path / "chat.md";
    std::filesystem::create_directories(path);
    std::ofstream(path / "kept") << "kept";
    auto written = run(chat_service->export_past_chat(context(), session, path.string(), std::nullopt));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().display().rfind("[chat] system error: Failed to write export file: ", 0), 0u)
        << written.error().display();
    EXPECT_TRUE(std::filesystem::exists(path / "kept"));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), std::filesystem::directory_iterator()), 1);

    std::ofstream(dir.path / "file") << "x";
    auto no_folder = run(chat_service->export_past_chat(context(), session, (dir.path / "file" / "x.md").string(), std::nullopt));
    ASSERT_FALSE(no_folder);
    EXPECT_EQ(no_folder.error().display().rfind("[chat] system error: Failed to create export directory: ", 0), 0u);
}

// ---- cost ----

TEST_F(ChatOperations, CostDetailIsReshapedFromTheSessionUsage) {
    usage = *corvo::json::from_text<chat::GetSessionUsageResponse>(
        R"({"user_usage_group_by_session":{"session_id":"s","usage_time":1,"use_max_mode":false,"model_name":"m",)"
        R"("mode":"x","amount_float":2.0,"cost_money_float":0.25,"remain_discount_times":"3",)"
        R"("extra_info":{"input_token":1500,"output_token":5,"cache_read_token":9,"cache_write_token":9}}})");
    auto detail = run(chat_service->get_chat_turn_cost_detail(context(), "m-1"));
    ASSERT_TRUE(detail) << detail.error().display();
    EXPECT_EQ(asked_usage, "m-1");
    EXPECT_EQ(corvo::json::to_json_text(*detail),
              R"({"token":{"input":"1.50","output":"0.005","last_turn_total_tokens":null,"max_tokens":null,)"
              R"("completion_tokens":null,"prompt_tokens":null,"reasoning_tokens":null,"total_tokens":null,)"
              R"("cache_creation_input_tokens":null,"cache_read_input_tokens":null,"prompt_tokens_total":null,)"
              R"("completion_tokens_total":null},"cost":{"money":"0.25","entitlement":"2"},"vond_remain_discount_times":"3"})");
    usage->user_usage_group_by_session.cost_money_float.reset();
    usage->user_usage_group_by_session.remain_discount_times.reset();
    detail = run(chat_service->get_chat_turn_cost_detail(context(), "m-1"));
    ASSERT_TRUE(detail);
    EXPECT_FALSE(detail->cost.money);
    EXPECT_FALSE(detail->vond_remain_discount_times);

    usage.reset();
    auto failed = run(chat_service->get_chat_turn_cost_detail(context(), "m-1"));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, ChatServiceError::Kind::RemoteError);
}

// ---- input optimisation ----

class OptimizingModel final : public corvo::testing::UnusedModelService {
public:
    std::optional<std::deque<corvo::adapter::LLMStreamItem>> items;  // none: the call fails
    std::vector<corvo::model::LlmRawChatArgs> calls;
    boost::asio::awaitable<corvo::model::RawChatResult> llm_raw_chat(chat::AgentContext, corvo::model::CustomModel,
                                                                     corvo::model::LlmRawChatArgs args) override {
        calls.push_back(std::move(args));
        if (!items) co_return std::unexpected(unused());
        co_return corvo::adapter::LLMEventStream(std::make_unique<corvo::testing::ScriptedStream>(*items));
    }
};

TEST_F(ChatOperations, InputOptimisationSendsTheEscapedInputAndTrimsTheAnswer) {
    auto model = std::make_shared<OptimizingModel>();
    auto optimizer = std::make_shared<chat::ChatServiceImpl>(
        [](ChatServiceError e) { return corvo::handler::chat_error_status_unlogged(std::move(e)); }, sessions, service,
        turn_service, std::make_shared<corvo::task::UnavailableTaskServiceV2>(),
        std::make_shared<corvo::task::UnavailableCloudTaskService>(), snapshots,
        std::make_shared<chat::UnavailableGeneralChatService>(), std::make_shared<NoPrompt>(), nullptr, nullptr, nullptr,
        nullptr, model);
    chat::ChatServiceOptions options;
    options.model_manager = &model_manager;
    optimizer->set_options(std::move(options));
    auto out = [](std::string text) {
        return corvo::adapter::LLMStreamItem(corvo::adapter::LLMStreamEvent(corvo::adapter::OutputEvent{std::move(text), std::nullopt, std::nullopt}));
    };
    const chat::OptimizeUserInputRequest request{"say \"hi\"\nnow", R"({"@a":"b"})", "chat_v3"};

    model->items = std::deque{out("\n\n better"), out(" input \n")};
    auto answer = run(optimizer->optimize_user_input(context(), request));
    ASSERT_TRUE(answer) << answer.error().display();
    EXPECT_EQ(answer->optimized_input, "better input");
    ASSERT_EQ(model->calls.size(), 1u);
    EXPECT_EQ(model->calls[0].function, corvo::model::RawChatFunction::chat_v3);
    ASSERT_EQ(model->calls[0].messages.size(), 2u);
    EXPECT_EQ(model->calls[0].messages[1].content.at(0).text,
              R"({"user_input":"say \"hi\"\nnow","placeholder_map":"{\"@a\":\"b\"}"})");

    model->items = std::deque<corvo::adapter::LLMStreamItem>{};
    auto unchanged = run(optimizer->optimize_user_input(context(), {" as is ", "", "misspelt"}));
    ASSERT_TRUE(unchanged);
    EXPECT_EQ(unchanged->optimized_input, "as is");
    EXPECT_EQ(model->calls.back().function, corvo::model::RawChatFunction::builder);

    model->items = std::deque{out("partial"), corvo::adapter::LLMStreamItem(corvo::adapter::LLMStreamEvent(
                                                   corvo::adapter::ErrorEvent{"overloaded", 0, std::nullopt, std::nullopt}))};
    auto failed = run(optimizer->optimize_user_input(context(), request));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(), "[chat] system error: LLM returned error during input optimization: overloaded");
    model->items.reset();
    failed = run(optimizer->optimize_user_input(context(), request));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display().rfind("[chat] system error: Failed to call LLM for input optimization: ", 0), 0u);
}

}  // namespace
}  // namespace chat_message_test
