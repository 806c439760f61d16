// Compaction with the model (a fake model service): the prompt, the stored summary, and that the
// task survives: the next loads carry the summary, the open todos and the latest checkpoint; with
// the stored todo list and the task's checkpoint on the database, also after it is reopened.
#include "storage_fixture.hpp"
#include "history_hooks_helpers.hpp"

#include "domain/history_v2/history_compaction.hpp"
#include "domain/history_v2/history_summary.hpp"
#include "domain/history_v2/history_tasks.hpp"
#include "domain/history_v2/history_v2_service.hpp"
#include "domain/model/auto_mode.hpp"
#include "domain/model/model_manager.hpp"
#include "domain/model/prompt_assembly.hpp"
#include "domain/model/prompt_lookup.hpp"
#include "domain/model/service/model_service.hpp"
#include "../support/model_service_fakes.hpp"
#include "domain/todo_list/todo_list_repository.hpp"
#include "domain/todo_list/todo_list_service.hpp"
#include "domain/agent_v3/types/checkpoint_config.hpp"
#include "domain/agent_v3/types/user_state.hpp"
#include "domain/checkpoint/checkpoint_store.hpp"
#include "domain/todo_list/todo_list_records.hpp"

#include <deque>

namespace history_test {
namespace {

// Answers each raw chat with the next scripted stream, or fails when `fail` is set.
class FakeModelService final : public corvo::testing::UnusedModelService {
public:
    std::vector<model::LlmRawChatArgs> calls;
    std::vector<std::string> model_names;
    std::deque<adapter::LLMStreamItem> script;
    bool fail = false;

    boost::asio::awaitable<model::RawChatResult> llm_raw_chat(chat::AgentContext, model::CustomModel model,
                                                              model::LlmRawChatArgs args) override {
        calls.push_back(std::move(args));
        model_names.push_back(model.model_name);
        if (fail) co_return std::unexpected(model::ModelCallError::of(model::ModelCallError::Kind::system, "down"));
        co_return adapter::LLMEventStream(std::make_unique<corvo::testing::ScriptedStream>(script));
    }
};

// One open todo item for every lookup.
class OpenTodos final : public todo_list::TodoListService {
public:
    boost::asio::awaitable<std::expected<std::optional<chat::TodoList>, base::Status>> load_todo_list(
        chat::AgentContext, std::string, std::vector<std::string>, std::int64_t,
        std::vector<agent_v3::AgentType>, std::optional<std::string>) override {
        chat::TodoList list;
        list.todos.push_back(chat::TodoItem{"t1", chat::TodoStatus::completed, "read the code", chat::TodoPriority::high, 1});
        list.todos.push_back(chat::TodoItem{"t2", chat::TodoStatus::pending, "write the fix", chat::TodoPriority::high, 2});
        co_return std::optional<chat::TodoList>(std::move(list));
    }
};

class ModelCompaction : public HistoryDbSuite<ModelCompaction> {
protected:
    void SetUp() override {
        HistoryDbSuite::SetUp();
        repo = std::make_shared<HistoryV2RepositoryImpl>(*db_);
        models = std::make_shared<FakeModelService>();
        service = std::make_shared<HistoryV2ServiceImpl>(repo, std::make_shared<OpenTodos>(), models,
                                                         std::make_shared<ServerHistoryRepositoryImpl>(*db_),
                                                         HistoryServiceHooks{no_query_limit});
        context.chat_session_id = fresh("s");
        model = std::make_shared<model::CustomModel>();
        model->model_name = "turn-model";
        model->prompt_max_tokens = 1000;
        compaction_model = std::make_shared<model::CustomModel>();
        compaction_model->model_name = "compaction-model";
        message_id = fresh("m");
    }
    void add_turn(std::string text, std::uint32_t usage) {
        auto r = record(*context.chat_session_id, message_id, std::move(text));
        r.token_usage = 300;
        r.compress_token_usage = usage;
        r.summary = "line";
        r.messages.mode = HistoryV2MessagesMode::FunctionCall;
        ASSERT_TRUE(run(repo->create(r)));
    }
    void answer(std::string text, std::uint32_t prompt_tokens, std::uint32_t completion_tokens) {
        adapter::TokenUsageEvent usage;
        usage.prompt_tokens = prompt_tokens;
        usage.completion_tokens = completion_tokens;
        usage.total_tokens = prompt_tokens + completion_tokens;
        models->script = {adapter::LLMStreamEvent(adapter::OutputEvent{std::move(text), {}, {}}),
                          adapter::LLMStreamEvent(usage), adapter::LLMStreamEvent(adapter::DoneEvent{"stop"})};
    }
    HistoryResult<void> compact() {
        return run(service->compact_history(context, nullptr, model, compaction_model, {message_id}, "u", std::nullopt,
                                            std::nullopt, std::string("reminder")));
    }
    std::vector<HistoryV2Entity> stored() {
        return run(repo->get_history_messages_by_message_id(message_id, std::nullopt)).value();
    }
    std::shared_ptr<HistoryV2RepositoryImpl> repo;
    std::shared_ptr<FakeModelService> models;
    std::shared_ptr<HistoryV2ServiceImpl> service;
    chat::AgentContext context;
    std::shared_ptr<model::CustomModel> model, compaction_model;
    std::string message_id;
};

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

// A task stopped at a held call: plan mode, a call still to run, a stored call result and the
// interrupt that waits for the user.
framework::agent::checkpoint::CheckPoint held_task(const std::string& session, const std::string& message) {
    framework::ToolCall pending;
    pending.id = "call-2";
    pending.function.name = "run_command";
    pending.function.arguments = R"({"command":"make test"})";
    agent_v3::UserState user;
    user.plan_mode = true;
    user.turns = 3;
    user.pending_tool_call.push_back(pending);
    agent_v3::V2RunTaskConfig config;
    config.task_id = "t-held";
    config.agent_type = AgentType::builder_v3;
    config.original_user_input = "fix the bug";

    framework::agent::checkpoint::CheckPoint cp;
    cp.session_id = session;
    cp.message_id = message;
    cp.user_message_id = "u";
    cp.task_id = "t-held";
    cp.state.state = framework::DynData::of(std::move(user));
    cp.state.turns = 3;
    cp.state.messages.push_back(framework::Message::human("fix the bug"));
    cp.graph_state = {"plan", "tool_confirm", boost::json::value(nullptr)};
    cp.config = std::make_shared<const framework::DynData>(framework::DynData::of(std::move(config)));
    cp.history_pendings = std::make_shared<framework::agent::HistoryPendings>();
    cp.history_pending_results = std::make_shared<framework::agent::HistoryPendingResults>();
    cp.agent_call_info_list = std::make_shared<framework::agent::AgentCallList>();
    cp.history_pending_results->value.emplace("call-1", framework::Message::human("read a.txt: 3 lines"));
    framework::core::Interrupt interrupt;
    interrupt.task_id = "t-held";
    interrupt.reason = framework::core::interrupt_reason::ToolConfirm{"call-2", message, "t-held", "agent", pending};
    interrupt.trigger_tool_calls.push_back(pending);
    cp.interrupt = std::move(interrupt);
    return cp;
}

// The todo list and the checkpoint of a task stay as they were across a compaction and a reopened
// database: the compacted load's summary ends with the reminder of the open items, the one in
// progress first and the completed one left out.
TEST_F(ModelCompaction, TheTodoListAndTheCheckpointOutliveACompactionAndARestart) {
    using chat::TodoItem;
    using chat::TodoStatus;
    const std::string session = *context.chat_session_id;
    const std::vector<TodoItem> todos{{"t1", TodoStatus::completed, "read the code", chat::TodoPriority::high, 1},
                                      {"t2", TodoStatus::pending, "write the test", chat::TodoPriority::medium, 2},
                                      {"t3", TodoStatus::in_progress, "write the fix", chat::TodoPriority::high, 3}};
    const std::string reminder =
        "Pending todos:\n   Based on the comprehensive todo list created:\n   - write the fix (was in progress)\n"
        "   - write the test\n";
    const auto codec = agent_v3::checkpoint_document_codec();
    const std::string checkpoint_text = framework::agent::checkpoint::write_document(held_task(session, message_id), codec).value();

    struct State {
        std::shared_ptr<todo_list::TodoListServiceImpl> todos;
        std::shared_ptr<checkpoint::CheckPointService> checkpoints;
        std::shared_ptr<HistoryV2RepositoryImpl> history;
        std::shared_ptr<HistoryV2ServiceImpl> service;
    };
    auto open = [&] {
        State s;
        s.todos = std::make_shared<todo_list::TodoListServiceImpl>(
            std::make_shared<todo_list::TodoListRepositoryImpl>(*db_), nullptr,
            [] { return []() -> boost::asio::awaitable<bool> { co_return true; }(); });
        s.checkpoints = checkpoint::make_checkpoint_service(*db_, codec);
        s.history = std::make_shared<HistoryV2RepositoryImpl>(*db_);
        s.service = std::make_shared<HistoryV2ServiceImpl>(s.history, s.todos, models,
                                                           std::make_shared<ServerHistoryRepositoryImpl>(*db_),
                                                           HistoryServiceHooks{no_query_limit});
        return s;
    };
    auto budgeted_load = [&](State& s) {
        auto loaded = run(s.service->load_history_messages(context, nullptr, model, {message_id}, 700, false, false,
                                                           std::nullopt, nullptr));
        EXPECT_TRUE(loaded) << loaded.error().message;
        return loaded ? std::move(loaded->messages) : std::vector<LLMRawChatMessage>{};
    };
    // What must read back alike each time: the current list and the checkpoint.
    auto check_state = [&](State& s) {
        auto current = run(s.todos->load_todo_list_if_not_cleared(context, {message_id}, 0, {}, std::nullopt));
        ASSERT_TRUE(current) << current.error().message;
        ASSERT_TRUE(*current);
        EXPECT_EQ(json::to_json_text(**current), json::to_json_text(chat::TodoList{todos}));
        auto stored_checkpoint = run(s.checkpoints->get_by_task_id("t-held"));
        ASSERT_TRUE(stored_checkpoint && *stored_checkpoint);
        EXPECT_EQ(framework::agent::checkpoint::write_document((*stored_checkpoint)->content, codec).value(), checkpoint_text);
        ASSERT_TRUE((*stored_checkpoint)->content.interrupt);
    };

    State state = open();
    add_turn("read the code", 400);
    add_turn("found the bug", 700);
    add_turn("started the fix", 1200);
    const auto records = stored();
    ASSERT_TRUE(run(state.todos->save_todo_list(context, session, message_id, records.back().history_v2_id, todos,
                                                AgentType::builder_v3, std::nullopt)));
    checkpoint::CheckPointEntity entity{"c1", held_task(session, message_id), session, "t-held", 100, 100};
    ASSERT_TRUE(run(state.checkpoints->save(std::move(entity))));
    // The records were written after the list (the summary reads the list of their time).
    exec("UPDATE history_v2 SET created_at = strftime('%s', 'now') + 3600 WHERE message_id = ?", {message_id});

    answer("The user wants the bug fixed; the cause is found; the fix is under way.", 900, 40);
    ASSERT_TRUE(run(state.service->compact_history(context, nullptr, model, compaction_model, {message_id}, "u",
                                                   std::nullopt, std::nullopt, std::string("reminder"))));
    ASSERT_TRUE(run(state.service->check_compact_decision(context, nullptr, model, {message_id}, std::nullopt)));
    add_turn("finished the fix", 300);
    exec("UPDATE history_v2 SET created_at = strftime('%s', 'now') + 3600 WHERE message_id = ?", {message_id});
    model->extra_config = extra_config_of({{"v2_kept_history_token_limit", 600}});

    auto first = budgeted_load(state);
    ASSERT_GE(first.size(), 2u);
    ASSERT_FALSE(first.front().content.empty());
    EXPECT_EQ(first.front().content.back().text, reminder);
    EXPECT_EQ(join_text_parts(first.back()), "finished the fix");
    check_state(state);

    // The database reopened, as after a restart of the process.
    state = State{};
    run(db_->close_and_wait());
    delete db_;
    auto reopened = run(dal::init_database(dir_->file("database.db"), "suite-test-passphrase"));
    ASSERT_TRUE(reopened) << reopened.error().display();
    db_ = new dal::AgentDbConnection(std::move(*reopened));
    repo = std::make_shared<HistoryV2RepositoryImpl>(*db_);
    State again = open();
    auto second = budgeted_load(again);
    ASSERT_EQ(second.size(), first.size());
    EXPECT_EQ(join_text_parts(second.front()), join_text_parts(first.front()));
    EXPECT_EQ(second.front().content.back().text, reminder);
    check_state(again);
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

TEST_F(ModelCompaction, SavedTurnsAreSummarizedInTheBackground) {
    add_turn("earlier", 100);
    auto earlier = stored();
    ASSERT_TRUE(run(repo->add_summary(earlier[0].history_v2_id, "read the code")));
    answer("fixed the parser", 50, 5);
    SaveMessagesArgs args;
    args.message_id = message_id;
    args.message_ids = {message_id};
    args.user_message_id = "u";
    args.content_source = "model";
    args.messages = {message("assistant", "patched parse()")};
    ASSERT_TRUE(run(service->save_messages(context, nullptr, args)));
    ASSERT_TRUE(wait_history_tasks_idle(std::chrono::seconds(10)));
    auto rows = stored();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].summary, "fixed the parser");
    ASSERT_EQ(models->calls.size(), 1u);
    const auto& request = models->calls[0];
    ASSERT_EQ(request.messages.size(), 2u);
    const std::string prompt = join_text_parts(request.messages[1]);
    EXPECT_NE(prompt.find("read the code\n"), std::string::npos);
    EXPECT_NE(prompt.find("Assistant: patched parse()"), std::string::npos);
    EXPECT_EQ(request.usage, model::LLMCallFrom::summary);
}

boost::asio::awaitable<void> fill_catalogue(model::SharedModelManager& manager, chat::AgentContext context) {
    auto locked = co_await manager.write();
    auto& maps = locked->maps;
    const auto function = model::raw_chat_function_of_agent_type(AgentType::chat);
    maps.usage_configs[model::model_usage_key(context, function, model::ModelUsage::summary, true)] = {"sum"};
    maps.config_models[model::model_config_key(context, function, "sum", true)] = {"sum__v2"};
    maps.config_entries[model::model_config_key(context, function, "sum", true)] = model::ModelDisplayConfig{};
    const auto key = model::model_prompt_config_key(context, function, "sum", "sum__v2", true);
    model::ModelDetailInfo detail;
    detail.model_name = "sum__v2";
    maps.prompt_configs[key] = detail;
    maps.prompt_template_sets[key] = {{model::summary_scene_code,
                                       {{model::prompt_part::system, "catalogue system"},
                                        {model::prompt_part::user_input, "catalogue user {{conversations}}"}}}};
}

TEST_F(ModelCompaction, SummariesUseTheCataloguesModelAndTextsElseTheBuiltInOnes) {
    model::SharedModelManager catalogue;
    run(fill_catalogue(catalogue, context));
    struct Case {
        std::optional<AgentType> agent_type;
        std::string model_name;
        bool catalogue_texts;
    };
    for (const Case& c : {Case{AgentType::chat, "sum__v2", true}, Case{std::nullopt, "deepseek-V3", false},
                          Case{AgentType::builder, "deepseek-V3", false}}) {
        SCOPED_TRACE(c.model_name);
        models->calls.clear();
        models->model_names.clear();
        add_turn("turn", 100);
        answer("summary", 5, 1);
        SummaryJob job{context, repo, nullptr, models, no_query_limit, message_id, stored().back().history_v2_id, "u",
                       {message_id}, {message("assistant", "patched parse()")}, c.agent_type, &catalogue};
        run(summarize(std::move(job)));
        ASSERT_EQ(models->model_names, std::vector<std::string>{c.model_name});
        const auto& request = models->calls[0];
        ASSERT_EQ(request.messages.size(), 2u);
        EXPECT_EQ(join_text_parts(request.messages[0]) == "catalogue system", c.catalogue_texts);
        EXPECT_EQ(join_text_parts(request.messages[1]) == "catalogue user Assistant: patched parse()",
                  c.catalogue_texts);
    }
}

TEST(SummaryTexts, TranscriptPreviousSummariesAndCleanedContent) {
    LLMRawChatMessage calls = message("assistant", "a");
    calls.content.push_back(text_part("b"));
    calls.tool_calls = std::vector<LLMRawToolcallItem>{};
    EXPECT_EQ(messages_to_transcript({calls, message("system", "s"), message("tool", "t")}),
              (std::vector<std::string>{"Assistant: abtool call:[]", "s", "Tool: t"}));
    std::vector<HistoryV2Entity> rows(25, record("s", "m"));
    for (int i = 0; i < 25; ++i) rows[i].summary = std::to_string(i);
    rows[24].summary.reset();
    auto previous = collect_previous_summaries(rows, 20);
    ASSERT_EQ(previous.size(), 20u);
    EXPECT_EQ(previous.front(), "5\n");
    EXPECT_EQ(previous.back(), "\n");
    auto cleaned = clean_user_message_content(
        {text_part(" <important_rules>\nx\n</important_rules>\u3000 "), text_part("<response>kept</response> ok")});
    ASSERT_EQ(cleaned.size(), 1u);
    EXPECT_EQ(cleaned[0].text, "<response>kept</response> ok");
}

}  // namespace
}  // namespace history_test
