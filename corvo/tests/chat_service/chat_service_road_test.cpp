// The chat's strategy choice, model record and database step, resumed snapshots and prompt context.
#include "chat_service_road_fixture.hpp"

#include "corvo/base/task_set.hpp"
#include "domain/chat/general_chat_service.hpp"
#include "handler/status.hpp"

namespace chat_message_test {
namespace {

// Two chats on one session are compared in the process map. The first finds no v3 flag stored and
// must run locally although the rule answers cloud. The second finds the flag and must follow the
// rule.
TEST_F(ChatServiceRoad, SessionAgentProcessEntryRecordsTheStoredFlagAndTheChoice) {
    // The cloud answer of the strategy rule is overridden on the turn that upgrades the session.
    auto cloud_service = make_service(tasks);
    // The options hold plain pointers to the fixture's objects, so the test can read back what the
    // service wrote there. Those objects must outlive each turn the service starts, which is one
    // reason to wait for the turn tasks before leaving.
    chat::ChatServiceOptions options;
    options.run_states = &run_states;
    options.agent_processes = &agent_processes;
    options.model_manager = &model_manager;
    options.task_strategy = [](const chat::AgentContext&) -> boost::asio::awaitable<chat::AgentTaskServiceStrategy> {
        co_return chat::AgentTaskServiceStrategy::cloud_agent;
    };
    // The replacement returns at once, so a pause the service takes through this hook costs the
    // test no time.
    options.stop_sleep = [](std::chrono::milliseconds) -> boost::asio::awaitable<void> { co_return; };
    cloud_service->set_options(std::move(options));

    ASSERT_TRUE(run(cloud_service->chat(request(id("u1")))));
    // The first value is the flag as it was stored before this chat, the second whether the local
    // strategy was chosen. {false, true} therefore means not yet v3 and run locally, against the
    // rule's cloud answer.
    EXPECT_EQ(agent_processes.lookup(session_id), (chat::SessionAgentProcess{false, true}));
    // The local turn runs until it is stopped, so it has to be ended and waited for here.
    // Otherwise the second chat would meet a running turn and cancel it.
    run(cloud_service->stop_chat(nullptr, session_id, id("u1")));
    ASSERT_TRUE(cloud_service->turn_tasks().wait_idle(std::chrono::seconds(30)));

    // Stored as v3 now: the rule decides.
    auto second = run(cloud_service->chat(request(id("u2"))));
    if (!second) second = run(cloud_service->chat(request(id("u2"))));  // the stop may still settle
    ASSERT_TRUE(second) << second.error().display();
    // Both values have flipped: the flag was found stored, and the rule's cloud answer was left to
    // stand.
    EXPECT_EQ(agent_processes.lookup(session_id), (chat::SessionAgentProcess{true, false}));
    run(chat_service_drain(std::move(*second), 10));
    ASSERT_TRUE(cloud_service->turn_tasks().wait_idle(std::chrono::seconds(30)));
}

// A message sent again under an id already stored (the user's or the answer's, its turn over) is
// refused as a bad request naming the id, before anything is written: the messages, the turns and
// the session stay as they were, and the session is free for the next message.
TEST_F(ChatServiceRoad, AMessageIdAlreadyStoredIsRefusedAndNothingChanges) {
    // The turn has to be over before its id is sent again. While it still ran, the same id would
    // be refused as a busy session, which is a different error.
    ASSERT_TRUE(run(chat_service->chat(request(id("u1")))));
    run(chat_service->stop_chat(nullptr, session_id, id("u1")));
    ASSERT_TRUE(chat_service->turn_tasks().wait_idle(std::chrono::seconds(30)));
    // The service makes the answer's id itself, so the test can only learn it from the stored row.
    const auto answer = text("SELECT message_id FROM chat_message WHERE session_id = ? AND message_role = 'assistant'",
                             {session_id});
    ASSERT_TRUE(answer);
    // Takes a fresh reading at each call, so one vector comparison covers all four values. The
    // session's update time is among them because a write to the session would leave the row
    // counts as they were.
    auto stored = [&] {
        return std::vector<std::int64_t>{rows("chat_message"), rows("chat_turn"), session_updated_at(session_id),
                                         count("SELECT COUNT(*) FROM chat_message_general")};
    };
    const auto before = stored();
    for (const std::string& again : {id("u1"), *answer}) {
        SCOPED_TRACE(again);
        auto refused = run(chat_service->chat(request(again)));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().display(), "[chat] chat message error: message already stored: " + again);
        // The same error is checked in two forms: its own display text, and the status the handler
        // layer builds from it with a separate code and wording. A change to either one shows up
        // here.
        auto status = corvo::handler::chat_error_to_status(refused.error());
        EXPECT_EQ(status.code, 1010001);
        EXPECT_EQ(status.message,
                  "Validating data failed: message_id: a message with id \"" + again + "\" is already stored");
        EXPECT_EQ(stored(), before);
        // The refused chat must not keep the run guard, or the session would stay blocked with no
        // turn running to release it.
        EXPECT_TRUE(session_free());
    }
    // An unused id goes through after two refusals, which shows by use what session_free reports
    // by lookup.
    ASSERT_TRUE(run(chat_service->chat(request(id("u2")))));
    run(chat_service->stop_chat(nullptr, session_id, id("u2")));
    ASSERT_TRUE(chat_service->turn_tasks().wait_idle(std::chrono::seconds(30)));
}

TEST_F(ChatServiceRoad, ResumeTakesTheStrategyTheSessionsLastChatChose) {
    // The helper leaves a stopped turn behind and gives back the id of its answer. Resuming is
    // asked for by the answer's id, not by the user message's.
    const std::string response_id = stopped_turn(id("u1"));
    // The rule answers local, the last chat start chose the cloud: the cloud stand-in serves.
    agent_processes.set(session_id, chat::SessionAgentProcess{true, false});
    auto resumed = resume(response_id);
    ASSERT_TRUE(resumed) << resumed.error().display();
    // The local strategy would run until stopped; the cloud stand-in ends the turn at once.
    ASSERT_TRUE(chat_service->turn_tasks().wait_idle(std::chrono::seconds(30)));
    // The stream is read only after the tasks are idle, so the events the turn sent must still be
    // waiting in the receiver.
    auto seen = run(chat_service_drain(std::move(*resumed), 10));
    // Calling back() on an empty vector is undefined, so an empty stream has to end the test here.
    ASSERT_FALSE(seen.empty());
    // The text names CloudTaskService, which tells the two roads apart: the choice came from the
    // map entry {true, false} and not from the rule.
    EXPECT_EQ(seen.back(), "error:2000000:[chat] system error: CloudTaskService::execute_task is not available");
}

TEST_F(ChatServiceRoad, ChatRecordsItsModelInTheModelManager) {
    ASSERT_TRUE(run(chat_service->chat(request(id("u1")))));
    run(chat_service->stop_chat(nullptr, session_id, id("u1")));
    // The manager is read only once the turn tasks are idle, so a selection recorded in the
    // background has landed by then.
    ASSERT_TRUE(chat_service->turn_tasks().wait_idle(std::chrono::seconds(30)));
    const Selection recorded = run(selection_of(model_manager));
    // Name, mode and agent type are written as one set per chat, so all three are checked
    // together. For this request they are "m", Manual and builder_v3.
    EXPECT_EQ(recorded.name, std::optional<std::string>("m"));
    EXPECT_EQ(recorded.mode, corvo::model::ModelSmartSelectionMode::Manual);
    EXPECT_EQ(recorded.type, corvo::agent_v3::AgentType::builder_v3);
}

TEST_F(ChatServiceRoad, ChatTimesTheDatabaseOptimisationWithItsContext) {
    // The step captures both variables by reference, so they must outlive each run of it. The
    // string has no lock of its own and is read only after the turn tasks are idle.
    std::atomic<int> calls{0};
    std::string seen_project;
    auto options_service = make_service(tasks);
    chat::ChatServiceOptions options;
    options.run_states = &run_states;
    options.agent_processes = &agent_processes;
    options.model_manager = &model_manager;
    options.task_strategy = [](const chat::AgentContext&) -> boost::asio::awaitable<chat::AgentTaskServiceStrategy> {
        co_return chat::AgentTaskServiceStrategy::local;
    };
    options.db_optimization = [&](const chat::AgentContext& context) -> boost::asio::awaitable<bool> {
        // A chat without a project leaves an empty string here, so the final "p1" can only come
        // from the second chat's context.
        seen_project = context.project_id.value_or("");
        ++calls;
        co_return true;
    };
    options_service->set_options(std::move(options));
    // Started before the project is checked: a chat refused for its missing project still runs it.
    ASSERT_FALSE(run(options_service->chat(request(id("u1"), std::nullopt))));
    ASSERT_TRUE(run(options_service->chat(request(id("u2")))));
    run(options_service->stop_chat(nullptr, session_id, id("u2")));
    ASSERT_TRUE(options_service->turn_tasks().wait_idle(std::chrono::seconds(30)));
    // One call belongs to the refused chat and one to the accepted chat.
    EXPECT_EQ(calls.load(), 2);
    EXPECT_EQ(seen_project, "p1");
}

TEST_F(ChatServiceRoad, ResumedTaskTurnCreatesASnapshotOnlyWhenItsUserMessageHasNone) {
    auto& logs = dal_test::log_capture();
    // Each case sets what the snapshot lookup answers during the resume: an empty map finds
    // nothing, an entry for the user message finds one, and no map at all makes the lookup fail.
    struct Case {
        const char* name;
        std::optional<std::map<std::string, std::string>> lookup;  // none: the lookup fails
        bool has_snapshot;
        std::size_t created;
        const char* warning;
    };
    const Case cases[] = {
        {"none yet", std::map<std::string, std::string>{}, false, 1, nullptr},
        {"one exists", std::map<std::string, std::string>{}, true, 0, nullptr},
        {"lookup fails", std::nullopt, false, 0, "[ChatService] get snapshot id error: lookup failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string user = id(std::string("r-") + c.name);
        const std::string response_id = stopped_turn(user);
        // Only the difference to this count matters, because the chat that is about to be resumed
        // may have added to it. In the "none yet" case a count of 1 before would have to become 2.
        const std::size_t before = snapshots->created_for(user);  // the chat's own snapshot
        snapshots->snapshot_ids = c.lookup;
        // The entry needs the user id, which exists only inside the loop. The flag may be set only
        // in a case whose lookup holds a map, since dereferencing an empty optional is undefined.
        if (c.has_snapshot) (*snapshots->snapshot_ids)[user] = "snap-1";
        logs.clear();
        auto resumed = resume(response_id);
        // The resume must succeed in all three cases: a failed lookup costs the snapshot and a
        // warning, not the turn.
        ASSERT_TRUE(resumed) << resumed.error().display();
        EXPECT_EQ(snapshots->created_for(user) - before, c.created);
        if (c.warning) {
            EXPECT_EQ(dal_test::count_lines(logs.lines(), c.warning), 1u);
        }
        run(chat_service->stop_chat(nullptr, session_id, user));
        ASSERT_TRUE(chat_service->turn_tasks().wait_idle(std::chrono::seconds(30)));
        // The next case begins with a chat of its own, which must not run against the failing
        // lookup of the case before.
        snapshots->snapshot_ids = std::map<std::string, std::string>{};
    }
}

// A prompt context as the resolvers leave it: a current-editor reference with its region, the
// locale variable, web search results, a document, and a mentioned file and lint errors that only
// the render context holds.
class ResolvedPromptBuilder final : public corvo::prompt::ChatPromptBuilder {
public:
    // Only the user's message is taken from the request, the rest is fixed, so the tests can
    // compare against exact values. The context and the prompt arguments are ignored.
    boost::asio::awaitable<corvo::prompt::ChatPromptContext> context_builder(chat::AgentContext,
                                                                             corvo::prompt::ChatPromptArgs,
                                                                             corvo::prompt::ChatPromptRequest request) const override {
        corvo::prompt::ChatPromptContext out;
        corvo::context::ContextResolverReference reference;
        reference.uri = "/w/a.ts";
        reference.start_line = 3;
        reference.end_line = 9;
        reference.file_name = "a.ts";
        out.current_editor_snippets = {reference};
        // The chained emplace calls create the metadata and its range on the way. Only the end
        // line is given a value.
        out.metadata.emplace().expanded_range.emplace().end.line = 9;
        out.variables = {{"locale", "en"},
                         {"language_settings", "zh-cn"},
                         {"input", request.user_message},
                         {"raw_input", request.user_message}};
        // This is a reference into the result, so the assignments below fill the context that is
        // returned.
        auto& rendered = out.context;
        corvo::context::FileVariable file;
        file.file_path = "/w/b.ts";
        file.provider = "file";
        rendered.hash_files = {file};
        corvo::context::ExternalDocument document;
        document.title = "Guide";
        document.url = "https://d/g";
        rendered.document_contexts = {document};
        // A completed search with no results: the stored turn has to show it as an empty reference
        // list with the status kept, not as an absent search.
        rendered.search_reference_data.emplace().status = corvo::web_search::SearchReferenceStatus::Completed;
        corvo::context::Diagnostic lint;
        lint.message = "unused";
        rendered.lint_errors = std::vector{lint};
        co_return out;
    }
};

TEST_F(ChatServiceRoad, TheTurnKeepsWhatThePromptWasBuiltFromAndTheMetadataEventShowsIt) {
    auto made = std::make_shared<chat::ChatServiceImpl>(
        [](ChatServiceError e) { return corvo::handler::chat_error_to_status(std::move(e)); }, sessions, service,
        turn_service, tasks, std::make_shared<corvo::task::UnavailableCloudTaskService>(), snapshots,
        std::make_shared<chat::UnavailableGeneralChatService>(), std::make_shared<ResolvedPromptBuilder>(), nullptr,
        nullptr);
    chat::ChatServiceOptions options;
    options.run_states = &run_states;
    options.task_strategy = [](const chat::AgentContext&) -> boost::asio::awaitable<chat::AgentTaskServiceStrategy> {
        co_return chat::AgentTaskServiceStrategy::local;
    };
    options.agent_processes = &agent_processes;
    options.model_manager = &model_manager;
    made->set_options(std::move(options));

    auto receiver = run(made->chat(request(id("u1"))));
    ASSERT_TRUE(receiver) << receiver.error().display();
    auto first = run(receiver->recv());
    ASSERT_TRUE(first);
    // The received item is a variant. get_if gives null when it holds another alternative, so the
    // pointer is tested before the event name is read.
    const auto* metadata = std::get_if<chat::ChatStreamEvent>(&*first);
    ASSERT_TRUE(metadata && metadata->event == "metadata");
    const auto& payload = metadata->payload.as_object();
    // Comparing the whole text fixes the order of the keys too, and shows that fields left unset
    // are sent as null instead of being dropped.
    EXPECT_EQ(corvo::json::to_text(payload.at("references")),
              R"([{"uri":"/w/a.ts","scheme":null,"start_line":3,"end_line":9,"reference_type":null,"file_name":"a.ts","terminal_id":null}])");
    EXPECT_EQ(payload.at("context_metadata").at("expanded_range").at("end").at("line"), 9);
    run(made->stop_chat(nullptr, session_id, id("u1")));
    ASSERT_TRUE(made->turn_tasks().wait_idle(std::chrono::seconds(30)));

    // Read back from the database.
    auto turns = run(turn_service->get_many_by_reply_to_message_id(id("u1")));
    ASSERT_TRUE(turns && turns->size() == 1u);
    const auto& stored = turns->front().context;
    ASSERT_EQ(stored.references.size(), 1u);
    EXPECT_EQ(stored.references[0].uri, "/w/a.ts");
    EXPECT_EQ(stored.references[0].end_line, 9u);
    ASSERT_TRUE(stored.metadata && stored.metadata->expanded_range);
    EXPECT_EQ(stored.metadata->expanded_range->end.line, 9u);
    // The builder gave the locale only as a prompt variable. The turn keeps it in a field of its
    // own, which is why it survives although the variables are not stored.
    EXPECT_EQ(stored.locale, "en");
    ASSERT_TRUE(stored.search_reference_data);
    EXPECT_EQ(corvo::json::to_text(corvo::json::encode(*stored.search_reference_data)),
              R"({"references":[],"status":"Completed","error_code":null,"error_msg":null})");
    ASSERT_TRUE(stored.document_contexts && stored.document_contexts->size() == 1u);
    EXPECT_EQ((*stored.document_contexts)[0].url, "https://d/g");
    // The render context and its variables reach the task, not the stored turn.
    EXPECT_TRUE(stored.render_context.hash_files.empty());
    EXPECT_FALSE(stored.render_context.lint_errors);
    EXPECT_TRUE(stored.render_variables.empty());
}

// A local v3 task has the user's text as its query and reads neither copy of it among the prompt
// variables, so its variables go without them; the client-rendered loop reads them from its task
// input and the chat context offers them too. The other variables reach every road.
TEST_F(ChatServiceRoad, OnlyALocalV3TaskGoesWithoutTheUsersTextAmongItsPromptVariables) {
    // The new service shares the fixture's task double, which keeps the variables of each run in
    // the order of the runs.
    chat_service = make_service(tasks, std::make_shared<ResolvedPromptBuilder>());
    using corvo::agent_v3::AgentType;
    struct Case {
        const char* user;
        AgentType type;
        bool has_text;
    } cases[] = {{"u1", AgentType::builder, false}, {"u2", AgentType::reader, true}};
    // The index picks both the case and the recorded run, so each case must start exactly one run
    // and the order must not change.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        auto r = request(id(c.user));
        r.agent_type = c.type;
        // Two parts are sent so that the joining shows: the variables must hold them with a line
        // break between, "first\nsecond".
        r.message_content = {chat::TextPart{"first"}, chat::TextPart{"second"}};
        auto started = run(chat_service->chat(std::move(r)));
        ASSERT_TRUE(started) << started.error().display();
        const auto seen = tasks->variables_of_run(i);
        ASSERT_TRUE(seen) << c.user;
        // The pair holds the task's own variables and those of the chat context. Both must agree,
        // or the text would be left out of one and still travel in the other.
        for (const boost::json::object* variables : {&seen->first, &seen->second}) {
            EXPECT_EQ(variables->contains("input"), c.has_text) << c.user;
            EXPECT_EQ(variables->contains("raw_input"), c.has_text) << c.user;
            if (c.has_text) {
                EXPECT_EQ(variables->at("input"), "first\nsecond");
                EXPECT_EQ(variables->at("raw_input"), "first\nsecond");
            }
            EXPECT_EQ(variables->at("locale"), "en") << c.user;
            EXPECT_EQ(variables->at("language_settings"), "zh-cn") << c.user;
        }
        run(chat_service->stop_chat(nullptr, session_id, id(c.user)));
        ASSERT_TRUE(chat_service->turn_tasks().wait_idle(std::chrono::seconds(30)));
        auto turns = run(turn_service->get_many_by_reply_to_message_id(id(c.user)));
        ASSERT_TRUE(turns && turns->size() == 1u);
        // Removing the user's text from the variables must not take the locale away from the
        // stored turn, whichever agent type ran.
        EXPECT_EQ(turns->front().context.locale, "en") << c.user;
    }
}

}  // namespace
}  // namespace chat_message_test
