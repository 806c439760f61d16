// The v3 history store over the history service on the encrypted database, with fakes of the chat
// messages, the model provider and the agent configurations.
#include "agent_v3/history_fakes.hpp"

#include "dal/suite_database.hpp"
#include "support/chat_context_fake.hpp"
#include "telemetry_bridge/log_capture.hpp"

#include "domain/agent_v3/history_provider/compaction_tasks.hpp"
#include "domain/agent_v3/history_provider/store.hpp"
#include "domain/records/task/task_exec_error_text.hpp"
#include "domain/todo_list/todo_list_repository.hpp"
#include "domain/todo_list/todo_list_service.hpp"
#include "infrastructure/util/object_id.hpp"

#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

namespace agent_v3_test {
namespace {

using namespace corvo::agent_v3;
using dal_test::run;
namespace bj = boost::json;
namespace fw = corvo::framework;

// Each call appends a new object id, so sessions, messages and runs made by different tests keep
// apart even when their rows land in the same tables.
std::string fresh(const std::string& prefix) { return prefix + "-" + util::new_object_id(); }

// Resolves the two listed names, both as vond_coder agents. A name outside the set gives nullopt,
// which the store turns into an AgentNotFound error.
class Configs final : public HistoryAgentConfigs {
public:
    // The transparent comparator std::less<> is what lets contains take the string_view in find
    // without building a string first.
    std::set<std::string, std::less<>> names{"supervisor", "planner"};
    std::optional<HistoryAgentRecord> find(std::string_view name) const override {
        if (!names.contains(name)) return std::nullopt;
        return HistoryAgentRecord{std::string(name), AgentType::vond_coder};
    }
};

// Hands out one shared model object both as the model description and as the run configuration, so
// a test that edits provider->model changes what the store reads through either call.
class Provider final : public HistoryLlmProvider {
public:
    std::shared_ptr<model::CustomModel> model = std::make_shared<model::CustomModel>();
    AgentType type = AgentType::vond_coder;
    // Mutable because for_agent is const yet has to log the agent name it was asked for.
    mutable std::vector<std::string> specialised_for;
    std::shared_ptr<const model::CustomModel> model_description() const override { return model; }
    std::shared_ptr<const model::CustomModel> run_config() const override { return model; }
    AgentType agent_type() const override { return type; }
    // The name is logged on the provider that was asked, before the copy is made. The copy carries
    // its own list from then on but points to the same model object, so later edits to the model
    // reach it too.
    std::shared_ptr<HistoryLlmProvider> for_agent(const HistoryAgentRecord& agent) const override {
        specialised_for.push_back(agent.name);
        return std::make_shared<Provider>(*this);
    }
};

// Hook for the history service that answers nullopt for every turn, so the tests run without a
// query limit from this source.
boost::asio::awaitable<std::optional<std::uint64_t>> no_query_limit(chat::SharedTurnFacts,
                                                                   const chat::AgentContext&) {
    co_return std::nullopt;
}

// Fills in just the id and the role and leaves the other columns at their defaults.
ChatMessageRow row(std::string id, std::string role) {
    ChatMessageRow r;
    r.message_id = std::move(id);
    r.message_role = std::move(role);
    return r;
}

// Runs the real history service on the suite's database behind a RecordedHistory, which keeps the
// arguments of the calls and can inject failures. The chat messages, provider and configurations
// are fakes held by shared pointers, so a test may change them after the store has been made and
// the store sees the change.
class HistoryStoreSuite : public dal_test::AgentDbSuite<HistoryStoreSuite> {
protected:
    // The base set-up has to come first, because the repositories below dereference db_.
    void SetUp() override {
        AgentDbSuite::SetUp();
        auto repo = std::make_shared<HistoryV2RepositoryImpl>(*db_);
        auto real = std::make_shared<HistoryV2ServiceImpl>(repo, std::make_shared<todo_list::UnavailableTodoListService>(),
                                                           nullptr, std::make_shared<ServerHistoryRepositoryImpl>(*db_),
                                                           HistoryServiceHooks{no_query_limit});
        history = std::make_shared<RecordedHistory>(real);
        session = fresh("s");
        user_message = fresh("u");
        answer_message = fresh("m");
        // The listing starts with one user row followed by the assistant's answer. Tests that need
        // another shape of session replace this entry.
        messages->sessions[session] = {row(user_message, "user"), row(answer_message, "assistant")};
        // MessageSession takes the answer's id before the user message's id. Swapping them would
        // still compile, since both are strings.
        run_reference = std::make_shared<fw::agent::RunContext>(
            fresh("run"), std::make_shared<fw::agent::AgentSettings>(),
            fw::agent::MessageSession(session, answer_message, user_message));
        run_context.agent_context.chat_session_id = session;
        // This is the same object as the provider's model, so an edit through provider->model also
        // shows in the run's configuration until a test assigns another one.
        run_context.run_config = provider->model;
        run_context.run_flag = true;  // native calls
        run_context.user_message_id = user_message;
        ::unsetenv("VEMO_FORCE_ENABLE_NFC_PREFILL_AGENT_NAME");
    }
    // Environment variables belong to the process, so a value left by the prefill test would
    // otherwise leak into the tests that run after it.
    void TearDown() override { ::unsetenv("VEMO_FORCE_ENABLE_NFC_PREFILL_AGENT_NAME"); }

    // Builds a new bundle on each call, but its members point to the fixture's own fakes. The two
    // lambdas capture the fixture, so a store must not call them after the fixture is gone. They
    // read summary_config and reminder_template when called, which lets a test change either one
    // after make_store.
    HistoryStoreServices services() {
        HistoryStoreServices s;
        s.history_service = history;
        s.chat_message_service = messages;
        s.llm_provider = provider;
        s.agent_configs = configs;
        // Logs the scene of each lookup, so tests can tell both whether a summary model was asked
        // for and for which scene.
        s.summary_model = [this](chat::AgentContext, model::CustomModel, model::AgentScene scene)
            -> boost::asio::awaitable<std::optional<model::CustomModel>> {
            summary_scenes.push_back(scene);
            co_return summary_config;
        };
        s.prompt_template = [this](chat::AgentContext, model::CustomModel, std::string name)
            -> boost::asio::awaitable<std::optional<std::string>> {
            // A request for any other template fails the running test here, although the template
            // text is still returned.
            EXPECT_EQ(name, "system_reminder_session_initialized");
            co_return reminder_template;
        };
        return s;
    }
    std::shared_ptr<HistoryStore> make_store() { return std::make_shared<HistoryStore>(services()); }

    // Scope kind and token limit keep their defaults; tests that care about them set them on the
    // result.
    HistoryRequest request(std::string agent = "supervisor") {
        HistoryRequest r;
        r.agent_name = std::move(agent);
        r.run_reference = run_reference;
        return r;
    }
    // Saves go under the answer message and the current run, the same ones run_reference carries,
    // so a load with request() can find them again.
    SaveRequest save_request(std::vector<fw::Message> list) {
        SaveRequest r;
        r.message_id = answer_message;
        r.agent_run_id = run_reference->agent_run_id();
        r.agent_name = "supervisor";
        r.messages = std::move(list);
        return r;
    }

    std::shared_ptr<RecordedHistory> history;
    std::shared_ptr<ListedMessages> messages = std::make_shared<ListedMessages>();
    std::shared_ptr<Provider> provider = std::make_shared<Provider>();
    std::shared_ptr<Configs> configs = std::make_shared<Configs>();
    std::vector<model::AgentScene> summary_scenes;
    // Empty by default, meaning the lookup finds no model and the store has to use its built-in
    // summary model.
    std::optional<model::CustomModel> summary_config;
    std::optional<std::string> reminder_template = std::string("reminder");
    std::string session, user_message, answer_message;
    std::shared_ptr<fw::agent::RunContext> run_reference;
    HistoryRunContext run_context;
};

std::string error_text(const HistoryError& e) { return e.text(); }

// Compares just the kind of error; tests that care about the text go on to read it with std::get.
template <class T>
bool is(const HistoryError& e) {
    return std::holds_alternative<T>(static_cast<const corvo::framework::core::history_error::Variant&>(e));
}

// Follows a delegation call through both name forms. The agent sees run_agent_planner, the record
// keeps run_agent, and loading builds the agent's form again.
TEST_F(HistoryStoreSuite, SavedTurnsLoadBackAsTheAgentsMessages) {
    auto store = make_store();
    fw::AIAssistant call;
    call.content = {fw::content_part::Text{"delegating"}};
    fw::ToolCall agent_call;
    agent_call.id = "c1";
    agent_call.function = {"run_agent_planner", bj::parse(R"({"instruction":"plan it"})")};
    call.tool_calls = std::vector<fw::ToolCall>{agent_call};
    // The answer embeds the whole call, so its id c1 matches the call in the assistant message
    // before it.
    fw::ToolMessage answer{agent_call, bj::value("planned")};
    ASSERT_TRUE(run(store->save_messages(save_request({fw::Message(call), fw::Message(answer)}), run_context)));

    ASSERT_EQ(history->saves.size(), 1u);
    const auto& args = history->saves[0];
    EXPECT_EQ(args.user_message_id, user_message);  // the last user row of the session
    // The ids come in the order of the session's listing, user row first.
    EXPECT_EQ(args.message_ids, (std::vector<std::string>{user_message, answer_message}));
    EXPECT_EQ(args.content_source, "run_agent");
    EXPECT_EQ(args.agent_run_id, run_reference->agent_run_id());
    EXPECT_EQ(args.messages.at(0).tool_calls->at(0).function_call.name, "run_agent");

    auto loaded = run(store->load_history(request(), run_context));
    ASSERT_TRUE(loaded) << error_text(loaded.error());
    ASSERT_EQ(loaded->size(), 2u);
    const auto* a = std::get_if<fw::AIAssistant>(&loaded->at(0));
    ASSERT_TRUE(a && a->tool_calls);
    EXPECT_EQ(a->tool_calls->at(0).function.name, "run_agent_planner");
    // The saved arguments held only the instruction, so agent_id was added by the store from the
    // tail of the tool name: run_agent_planner gives planner.
    EXPECT_EQ(a->tool_calls->at(0).function.arguments->at("agent_id"), "planner");
    const auto* t = std::get_if<fw::ToolMessage>(&loaded->at(1));
    ASSERT_TRUE(t);
    EXPECT_EQ(t->result, bj::value("planned"));
    // One entry comes from the save and one from the load, as each specialises the provider for
    // the agent afresh.
    EXPECT_EQ(provider->specialised_for, (std::vector<std::string>{"supervisor", "supervisor"}));
}

// A todo list is stored while its TodoWrite call runs, before the history record that holds the
// call exists; once the record is saved, the list names it. Other calls link nothing.
TEST_F(HistoryStoreSuite, ASavedTodoWriteCallLinksItsListToItsRecord) {
    auto todos = std::make_shared<todo_list::TodoListServiceImpl>(
        std::make_shared<todo_list::TodoListRepositoryImpl>(*db_), nullptr);
    auto with_todos = services();
    with_todos.todo_list_service = todos;
    HistoryStore store(std::move(with_todos));
    chat::TodoItem item;
    item.id = "a";
    item.content = "write the tests";
    item.status = chat::TodoStatus::pending;
    item.priority = chat::TodoPriority::high;
    ASSERT_TRUE(run(todos->save_todo_list(run_context.agent_context, session, answer_message, "", {item},
                                          AgentType::builder_v3, run_reference->agent_run_id())));

    // Builds a call and its answer. Two steps differ only in call id and tool name, so a
    // difference in linking has to come from those.
    auto step = [](const std::string& id, const std::string& tool) {
        fw::AIAssistant call;
        fw::ToolCall todo;
        todo.id = id;
        todo.function = {tool, bj::parse(R"({"todos":[]})")};
        call.tool_calls = std::vector<fw::ToolCall>{todo};
        return std::vector<fw::Message>{fw::Message(call), fw::Message(fw::ToolMessage{todo, bj::value("ok")})};
    };
    // Reads the table directly instead of going through a service. There is one entry per stored
    // list of the answer message, in insertion id order; a failed query yields no entries and so
    // cannot match the one-entry lists expected below.
    auto links = [&] {
        std::vector<std::string> ids;
        auto rows = run(db_->query_rows(dal::Statement{
            "SELECT history_v2_id FROM history_todo_list WHERE message_id = ? ORDER BY id", {answer_message}}));
        if (rows)
            for (const auto& r : *rows) ids.push_back(r.get_text("history_v2_id").value_or("?"));
        return ids;
    };
    ASSERT_TRUE(run(store.save_messages(save_request(step("c0", "Read")), run_context)));
    EXPECT_EQ(links(), std::vector<std::string>{""});
    ASSERT_TRUE(run(store.save_messages(save_request(step("c1", "TodoWrite")), run_context)));
    ASSERT_TRUE(history->saves.back().history_v2_id);
    // The record is found by its content source, which for a tool call is the tool's name. The
    // Read record of the same message is therefore left out and exactly one row remains.
    auto records = run(db_->query_rows(dal::Statement{
        "SELECT history_v2_id FROM history_v2 WHERE message_id = ? AND content_source = 'TodoWrite'", {answer_message}}));
    ASSERT_TRUE(records);
    ASSERT_EQ(records->size(), 1u);
    EXPECT_EQ(links(), std::vector<std::string>{(*records)[0].get_text("history_v2_id").value_or("?")});
}

// An infrastructure error from the history service reaches the caller as a StorageError whose
// value is the task error's display text.
TEST_F(HistoryStoreSuite, AFailedHistoryWriteFailsTheSave) {
    auto store = make_store();
    history->fail_next_save = task::TaskExecError::infra("database is locked");
    auto saved = run(store->save_messages(save_request({fw::Message::assistant("x")}), run_context));
    ASSERT_FALSE(saved);
    EXPECT_TRUE(is<corvo::framework::core::history_error::StorageError>(saved.error()));
    EXPECT_EQ(std::get<corvo::framework::core::history_error::StorageError>(saved.error()).value,
              task::display_text(task::TaskExecError::infra("database is locked")));
    // With start position 0, rfind can match only at index 0, so this is a test that the text
    // begins with the prefix.
    EXPECT_EQ(std::get<corvo::framework::core::history_error::StorageError>(saved.error()).value.rfind("[task] ", 0), 0u);
}

// Neither an assistant row nor a row with an unfamiliar role counts as the user's message. The
// save still goes through, with the literal id "user" in place of a real one.
TEST_F(HistoryStoreSuite, ASessionWithoutMessagesSavesUnderTheUserPlaceholder) {
    auto store = make_store();
    messages->sessions[session] = {row(answer_message, "assistant"), row("odd", "robot")};
    ASSERT_TRUE(run(store->save_messages(save_request({fw::Message::human("hi")}), run_context)));
    EXPECT_EQ(history->saves.back().user_message_id, "user");
    EXPECT_EQ(history->saves.back().content_source, "user_input");

    // An empty listing is no error either: the placeholder is used again and the list of message
    // ids is simply empty.
    messages->sessions[session].clear();
    ASSERT_TRUE(run(store->save_messages(save_request({fw::Message::human("hi")}), run_context)));
    EXPECT_EQ(history->saves.back().user_message_id, "user");
    EXPECT_TRUE(history->saves.back().message_ids.empty());
}

// Checks the order of the store's steps: the agent is resolved and the session listed before the
// history service is asked for anything.
TEST_F(HistoryStoreSuite, UnknownAgentsAndFailedListingsStopBeforeTheHistoryService) {
    auto store = make_store();
    auto unknown = run(store->load_history(request("nobody"), run_context));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(std::get<corvo::framework::core::history_error::AgentNotFound>(unknown.error()).value, "nobody");
    auto save = save_request({});
    save.agent_name = "nobody";
    EXPECT_FALSE(run(store->save_messages(save, run_context)));
    EXPECT_FALSE(run(store->start_async_compaction(request("nobody"), true, run_context)));
    // The refused start must not leave an entry behind, or the session would look as if it were
    // compacting for good.
    EXPECT_FALSE(run(store->has_async_compaction(session)));

    // From here the agent is known but the listing of its session fails. The listing's own text
    // arrives unchanged in the StorageError, without the "[task] " prefix that history service
    // errors get.
    messages->failing_session = session;
    auto listing = run(store->check_compact_decision(request(), run_context));
    ASSERT_FALSE(listing);
    EXPECT_EQ(std::get<corvo::framework::core::history_error::StorageError>(listing.error()).value, "disk full: no space");
    EXPECT_TRUE(history->loads.empty());
    EXPECT_TRUE(history->saves.empty());
}

// A repeated tool call keeps its own error kind, so callers can tell it from storage trouble; with
// a limit of 5 its text reads "more than 5 times". Other load errors are folded into StorageError.
TEST_F(HistoryStoreSuite, LoadFailuresKeepTheDuplicatedCallGuard) {
    auto store = make_store();
    history->fail_next_load = task::TaskExecError::stop_dup_tool_call(5);
    auto dup = run(store->load_history(request(), run_context));
    ASSERT_FALSE(dup);
    EXPECT_EQ(std::get<corvo::framework::core::history_error::StopDupToolCall>(dup.error()).value,
              "use the same tool calls more than 5 times");

    history->fail_next_load = task::TaskExecError::system("boom");
    auto other = run(store->load_history(request(), run_context));
    ASSERT_FALSE(other);
    EXPECT_EQ(std::get<corvo::framework::core::history_error::StorageError>(other.error()).value,
              task::display_text(task::TaskExecError::system("boom")));
}

// The budget is the request's limit if set, else the model's prompt_max_tokens, else 28000. Name
// prefill follows the environment variable if set, else the model's flag, else it is on. The
// second row shows that a limit of 0 counts as set: it yields 0, not the model's 50000.
TEST_F(HistoryStoreSuite, TokenBudgetAndNamePrefill) {
    struct Case {
        const char* label;
        std::optional<std::uint64_t> token_limit;
        std::optional<std::int32_t> model_limit;
        // A null pointer means the variable is unset, which differs from any value: unset leaves
        // the choice to the model, while a value other than exactly "true", such as "TRUE", turns
        // prefill off.
        const char* env;
        std::optional<bool> model_prefill;
        std::uint8_t scope_kind;
        std::uint64_t budget;
        bool prefill;
    };
    const Case cases[] = {
        {"defaults", std::nullopt, std::nullopt, nullptr, std::nullopt, 0, 28000, true},
        {"zero limit is kept", 0, 50000, nullptr, std::nullopt, 0, 0, true},
        {"model limit", std::nullopt, 50000, nullptr, std::nullopt, 0, 50000, true},
        {"model turns prefill off", std::nullopt, std::nullopt, nullptr, false, 0, 28000, false},
        {"variable true wins", std::nullopt, std::nullopt, "true", false, 0, 28000, true},
        {"variable false wins", std::nullopt, std::nullopt, "false", true, 0, 28000, false},
        {"TRUE is not true", std::nullopt, std::nullopt, "TRUE", false, 0, 28000, false},
        {"other scopes never prefill", std::nullopt, std::nullopt, "true", true, 2, 28000, false},
    };
    for (const auto& c : cases) {
        provider->model->prompt_max_tokens = c.model_limit;
        // The extra configuration is built anew for each case, so a flag from the row before
        // cannot carry over.
        provider->model->extra_config = model::ModelExtraConfig{};
        provider->model->extra_config->enable_nfc_prefill_agent_name = c.model_prefill;
        if (c.env) ::setenv("VEMO_FORCE_ENABLE_NFC_PREFILL_AGENT_NAME", c.env, 1);
        else ::unsetenv("VEMO_FORCE_ENABLE_NFC_PREFILL_AGENT_NAME");
        auto r = request();
        r.token_limit = c.token_limit;
        r.scope_kind = c.scope_kind;
        // Cleared so that the size check below counts the load of this case alone.
        history->loads.clear();
        (void)run(make_store()->load_history(r, run_context));  // an empty history fails; the call is what counts
        ASSERT_EQ(history->loads.size(), 1u) << c.label;
        EXPECT_EQ(history->loads[0].budget, c.budget) << c.label;
        EXPECT_EQ(history->loads[0].prefill, c.prefill) << c.label;
        EXPECT_FALSE(history->loads[0].raw_mode) << c.label;  // the run uses native calls
        EXPECT_TRUE(history->loads[0].adapter) << c.label;
    }
}

// Arguments are the scope kind, a flag and the agent run id.
TEST(HistoryScope, KindsAndFlag) {
    using namespace corvo::history_v2;
    EXPECT_TRUE(std::holds_alternative<AgentTreeScope>(*history_scope(0, 1, "r")));
    EXPECT_TRUE(std::holds_alternative<CurrentMessageAgentScope>(*history_scope(2, 0, "r")));
    EXPECT_TRUE(std::holds_alternative<RootRunsOrSameAgentTypeScope>(*history_scope(3, 0, "r")));
    // For these two kinds the flag decides: 1 covers the root runs, 0 narrows the scope to the run
    // whose id was passed in.
    for (std::uint8_t kind : {1, 4}) {
        EXPECT_TRUE(std::holds_alternative<RootRunsScope>(*history_scope(kind, 1, "r")));
        auto own = history_scope(kind, 0, "r");
        ASSERT_TRUE(std::holds_alternative<AgentRunScope>(*own));
        EXPECT_EQ(std::get<AgentRunScope>(*own).agent_run_id, "r");
    }
}

// The stored summary is the fixed continuation text followed by the given one, here "S", and the
// rendered reminders are stored beside it.
TEST_F(HistoryStoreSuite, SummariesFollowTheContinuationTextWithTheReminders) {
    auto store = make_store();
    // services() sets no core memory service, so the variable stays undefined and the template's
    // default applies, giving "Remember no".
    reminder_template = "Remember {{ core_memory_enabled | default('no') }}";
    ASSERT_TRUE(run(store->add_accumulated_summary(request(), "S", 5, std::nullopt, run_context)));
    ASSERT_TRUE(history->summary);
    EXPECT_EQ(history->summary->summary, std::string(summary_continuation_text) + "S");
    EXPECT_TRUE(history->summary->accumulated_summary_used);
    EXPECT_EQ(history->summary->summary_content_token_usage, 5u);
    EXPECT_EQ(history->summary->summarized_token_usage, std::nullopt);
    EXPECT_EQ(history->summary->system_reminder_session_initialized, "Remember no");

    reminder_template = "{{ x | no_such_filter }}";  // does not render: no reminders
    // A template that fails to render costs only the reminders; the summary itself is still saved,
    // with its new token counts.
    ASSERT_TRUE(run(store->add_accumulated_summary(request(), "S", 1, 2, run_context)));
    EXPECT_EQ(history->summary->system_reminder_session_initialized, std::nullopt);
    EXPECT_EQ(history->summary->summarized_token_usage, 2u);
}

class Memories final : public corvo::context_enricher::CoreMemoryService {
public:
    // Covers three outcomes: a text, no memories, or an error. Left untouched it holds an empty
    // optional, which means no memories.
    std::expected<std::optional<std::string>, std::string> answer;
    boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>> get_core_memories_rendered_variable(
        chat::AgentContext, const chat::TurnFacts&, const model::CustomModel*, bool) override {
        co_return answer;
    }
};

TEST_F(HistoryStoreSuite, RemindersCarryCoreMemoriesWhenThereAreSome) {
    auto memories = std::make_shared<Memories>();
    auto s = services();
    s.core_memory_service = memories;
    HistoryStore store(std::move(s));
    run_context.chat_context = std::make_shared<corvo::testing::ChatContextEntityFake>();
    // Prints both variables side by side, so the output shows that they are set together or
    // missing together.
    reminder_template = "[{{ core_memory_enabled | default('off') }}|{{ core_memories | default('') }}]";

    memories->answer = std::optional<std::string>("likes tea");
    EXPECT_EQ(run(store.load_session_initialized_system_reminders(run_context)), "[true|likes tea]");
    memories->answer = std::optional<std::string>();
    EXPECT_EQ(run(store.load_session_initialized_system_reminders(run_context)), "[off|]");

    // The capture has to exist before the failing call to see its log line. A failed lookup is
    // logged once and then treated as if there were no memories, so the reminders still render.
    corvo::bridge_test::LogCapture capture(spdlog::level::debug);
    memories->answer = std::unexpected(std::string("memory offline"));
    EXPECT_EQ(run(store.load_session_initialized_system_reminders(run_context)), "[off|]");
    EXPECT_EQ(capture.count("Failed to get core memory rendered variables: memory offline"), 1u);

    reminder_template = "";
    EXPECT_EQ(run(store.load_session_initialized_system_reminders(run_context)), std::nullopt);
}

// With true the prompt uses the run's own model and no lookup happens; with false the summary
// model is looked up.
TEST_F(HistoryStoreSuite, TheCompactionModelComesFromTheRunOrTheSummaryLookup) {
    auto store = make_store();
    provider->model->prompt_max_tokens = 1234;
    (void)run(store->render_compress_prompt(true, "focus", request(), run_context));
    EXPECT_TRUE(summary_scenes.empty());
    // The recorded limit is an optional inside an optional. The outer one tells whether the
    // service was called, the inner one is the limit it was given, so a call without a limit
    // differs from no call.
    EXPECT_EQ(history->compress_token_limit, std::optional<std::uint32_t>(1234));

    (void)run(store->render_compress_prompt(false, "focus", request(), run_context));
    EXPECT_EQ(summary_scenes, (std::vector<model::AgentScene>{model::AgentScene::builder_v3}));
    ASSERT_TRUE(history->compress_token_limit);
    EXPECT_EQ(*history->compress_token_limit, std::nullopt);  // the built-in summary model sets no limit

    // Background compaction asks for the vond_coder scene, whereas rendering the prompt just above
    // asked for builder_v3.
    ASSERT_TRUE(run(store->start_async_compaction(request(), false, run_context)));
    EXPECT_EQ(summary_scenes.back(), model::AgentScene::vond_coder);
    // The compaction runs in the background and uses the fixture's fakes, so the test waits for it
    // before going on and before the fixture is destroyed.
    ASSERT_TRUE(wait_history_compactions_idle(std::chrono::seconds(30)));

    const auto summary = builtin_summary_model();
    EXPECT_EQ(summary.model_name, "gemini-2.5-flash");
}

// The second round is the point: had the first compaction left its entry in the registry, the
// check at the top of round 2 would fail.
TEST_F(HistoryStoreSuite, AFinishedCompactionLeavesTheRegistrySoTheChatCompactsAgain) {
    auto store = make_store();
    for (int round = 1; round <= 2; ++round) {
        ASSERT_FALSE(run(store->has_async_compaction(session))) << round;
        ASSERT_TRUE(run(store->start_async_compaction(request(), true, run_context)));
        ASSERT_TRUE(wait_history_compactions_idle(std::chrono::seconds(30)));
        EXPECT_EQ(history->compactions_ended, round);
    }
    EXPECT_FALSE(run(store->has_async_compaction(session)));
    // The compaction also receives the rendered reminders, here the fixture's default template,
    // which contains no variables.
    EXPECT_EQ(history->compaction_reminders, "reminder");
}

TEST_F(HistoryStoreSuite, CancelStopsTheRunningCompactionAndForgetsIt) {
    auto store = make_store();
    // Cancelling a session that has no compaction is allowed and must not create an entry for it.
    run(store->cancel_async_compaction("never-started"));
    EXPECT_FALSE(run(store->has_async_compaction("never-started")));

    corvo::bridge_test::LogCapture capture(spdlog::level::debug);
    // Keeps the compaction from finishing by itself, so that it is certain to be running when the
    // checks and the cancel come.
    history->hold = true;
    ASSERT_TRUE(run(store->start_async_compaction(request(), true, run_context)));
    EXPECT_TRUE(run(store->has_async_compaction(session)));
    run(store->cancel_async_compaction(session));
    // Checked before the wait: the entry goes as part of the cancel, not later when the task has
    // wound down.
    EXPECT_FALSE(run(store->has_async_compaction(session)));
    ASSERT_TRUE(wait_history_compactions_idle(std::chrono::seconds(30)));
    EXPECT_EQ(capture.count("async compaction canceled"), 1u);
    EXPECT_EQ(history->compactions_started, history->compactions_ended);  // aborted, never released
    // Comes last on purpose. An earlier release could end the compaction by itself and hide a
    // cancel that did nothing.
    history->release.cancel();
}

// The same outcome as a cancel by session, but reached through the call that ends compactions
// without naming one.
TEST_F(HistoryStoreSuite, ShutdownEndsRunningCompactions) {
    auto store = make_store();
    history->hold = true;
    ASSERT_TRUE(run(store->start_async_compaction(request(), true, run_context)));
    // The count is not tied to a session, so it is 1 only if earlier tests left no compaction
    // running. That is why tests that start one also wait for idle.
    EXPECT_EQ(history_compactions_in_flight(), 1u);
    cancel_history_compactions();
    ASSERT_TRUE(wait_history_compactions_idle(std::chrono::seconds(30)));
    EXPECT_FALSE(run(store->has_async_compaction(session)));
    history->release.cancel();
}

// A cancelled task is filed as stopped by the user, the raw chat error with code 987 as truncated
// output, and a plain internal error as a failed request.
TEST_F(HistoryStoreSuite, ExceptionsAreFiledByKind) {
    namespace ae = corvo::framework::core::agent_error;
    auto store = make_store();
    struct Case {
        fw::core::AgentError error;
        ExceptionKind kind;
    };
    fw::core::llm_error::LLMRawChatError cut;
    cut.code = 987;
    cut.message = "cut off";
    const Case cases[] = {
        {fw::core::AgentError(ae::TaskCanceled{}), ExceptionKind::UserStopped},
        {fw::core::AgentError(fw::core::LLMError(cut)), ExceptionKind::OutputTruncated},
        {fw::core::AgentError::internal("x"), ExceptionKind::RequestFailed},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(run(store->save_exception_message("supervisor", c.error, run_reference, true, run_context)));
        EXPECT_EQ(history->exception_kind, c.kind);
        // The recorded assistant role flag is false for each of the three kinds.
        EXPECT_EQ(history->exception_assistant_role, false);
    }
}

// The mode follows the run: native calls give FunctionCall, and without them the history is
// rendered as Raw.
TEST_F(HistoryStoreSuite, LoadsWithoutCompactionChooseTheRenderMode) {
    auto store = make_store();
    (void)run(store->load_history_no_compact(request(), run_context));
    EXPECT_EQ(history->no_compact_mode, HistoryV2MessagesMode::FunctionCall);
    run_context.run_flag = false;
    (void)run(store->load_history_no_compact(request(), run_context));
    EXPECT_EQ(history->no_compact_mode, HistoryV2MessagesMode::Raw);
    auto single = std::make_shared<model::CustomModel>();
    single->extra_config = model::ModelExtraConfig{};
    single->extra_config->v3_vond_coder_only_single_chat = true;
    // The run gets a model of its own while the provider's stays as it was, so the single chat
    // flag is read from the run's configuration. The run flag is still false here, which shows
    // that SingleChat takes precedence over Raw.
    run_context.run_config = single;
    (void)run(store->load_history_no_compact(request(), run_context));
    EXPECT_EQ(history->no_compact_mode, HistoryV2MessagesMode::SingleChat);
}

}  // namespace
}  // namespace agent_v3_test
