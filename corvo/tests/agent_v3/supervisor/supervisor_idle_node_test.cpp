// The supervisor's idle node and the code context retrieval it runs, over fakes of the turn and
// the code knowledge graph.

#include "support/chat_context_fake.hpp"
#include "supervisor_fakes.hpp"
#include "support/count_lines.hpp"

#include "telemetry_bridge/log_capture.hpp"

#include "domain/agent_v3/agents/supervisor/idle/idle_state_handler.hpp"

#include <utility>

namespace corvo::agent_v3::supervisor::testing {
namespace {

namespace bj = boost::json;
using bridge_test::LogCapture;
using test_support::count_lines;

// The user state goes into the run state as DynData, so a test reads it back with user_state_of
// after the node has run. The task id set here is the one the node passes on to its retrieval,
// which is why "task-1" turns up in the recorded calls below.
fa::AgentExecution execution_with_plan_mode(bool plan_mode) {
    fa::AgentExecution execution;
    UserState state;
    state.plan_mode = plan_mode;
    execution.run_state.state = framework::DynData::of(state);
    execution.task_id = "task-1";
    return execution;
}

// The node gets its two inputs from different globals of one registry: whether to follow the plan
// mode from the settings, and the mode the request asks for from the task config added here.
std::shared_ptr<framework::TypeRegistry> request_registry(SupervisorRunSettings settings, bool in_plan_mode) {
    auto registry = test_registry(settings);
    V2RunTaskConfig config;
    config.gen_task_context.is_in_plan_mode = in_plan_mode;
    config.gen_task_context.user_query.edit().push_back(chat::TextPart{"fix the bug"});
    registry->set_global(config);
    return registry;
}

TEST(SupervisorIdle, CopiesThePlanModeOnlyWhenTheSupervisorFollowsIt) {
    boost::asio::io_context io;
    struct Case {
        bool follow;
        bool request_in_plan_mode;
        bool before;
        bool after;
    };
    // Following overwrites the stored mode in both directions: in the second row a stored true
    // becomes false because the request is not in plan mode, so the two are not merely or-ed. In
    // the last two rows the request disagrees with the state and the state wins.
    const Case cases[] = {{true, true, false, true}, {true, false, true, false}, {false, true, false, false},
                          {false, false, true, true}};
    for (const auto& c : cases) {
        SupervisorRunSettings settings;
        settings.follow_plan_mode = c.follow;
        auto context = test_context(request_registry(settings, c.request_in_plan_mode));
        auto execution = execution_with_plan_mode(c.before);
        // The default retrieval runs here too. This context gives it no chat context, so it fails,
        // and the node still has to succeed.
        ASSERT_TRUE(run_on(io, IdleStateHandler().handle(fg::NoValue{}, context, execution)));
        EXPECT_EQ(user_state_of(execution.run_state).plan_mode, c.after)
            << c.follow << c.request_in_plan_mode << c.before;
    }
}

TEST(SupervisorIdle, KeepsTheCodeContextOrLogsWhyThereIsNone) {
    boost::asio::io_context io;
    auto seen = std::make_shared<std::vector<std::string>>();
    // Makes a retrieval that either fails or finds one value. The inner lambda is a coroutine and
    // reads its captures through its closure, so the closure has to live until the coroutine ends;
    // the handler temporaries below last until run_on has returned.
    auto retrieval = [seen](bool fails) -> CodeContextRetrieval {
        return [seen, fails](std::string task_id, CodeContextHandles handles) -> boost::asio::awaitable<CodeContextOutcome> {
            // Recorded before the outcome is chosen, so a failing call leaves an entry as well.
            seen->push_back(task_id + (handles.ckg ? " with ckg" : " without ckg") +
                            (handles.chat_context ? " with chat" : " without chat"));
            if (fails) co_return std::unexpected(std::string("code context retrieval error: offline"));
            co_return std::optional<std::vector<bj::value>>(std::vector<bj::value>{bj::value("main.cpp")});
        };
    };
    auto context = test_context(request_registry({}, false));

    auto execution = execution_with_plan_mode(false);
    // An old value is put in first, so that the failing run shows it being cleared and not left
    // over from an earlier request.
    update_user_state(execution.run_state, [](UserState& s) { s.ckg_variables = std::vector<bj::value>{bj::value("old")}; });
    {
        LogCapture capture(spdlog::level::warn);
        ASSERT_TRUE(run_on(io, IdleStateHandler(retrieval(true)).handle(fg::NoValue{}, context, execution)));
        // A failed retrieval does not fail the node: the stored context is emptied and the reason
        // goes to the log as one warning.
        EXPECT_FALSE(user_state_of(execution.run_state).ckg_variables);
        auto lines = capture.lines();
        EXPECT_EQ(count_lines(lines, "warning Failed to fetch CKG data: code context retrieval error: offline"), 1u);
    }
    ASSERT_TRUE(run_on(io, IdleStateHandler(retrieval(false)).handle(fg::NoValue{}, context, execution)));
    EXPECT_EQ(user_state_of(execution.run_state).ckg_variables, (std::vector<bj::value>{bj::value("main.cpp")}));
    // Both runs got the graph service from the registry, and neither had a chat context to hand
    // over.
    EXPECT_EQ(*seen, (std::vector<std::string>{"task-1 with ckg without chat", "task-1 with ckg without chat"}));

    // The default retrieval cannot go on without the turn's chat context.
    {
        LogCapture capture(spdlog::level::warn);
        ASSERT_TRUE(run_on(io, IdleStateHandler().handle(fg::NoValue{}, context, execution)));
        // The run before this one stored "main.cpp", so an empty value here again means the
        // failure cleared it.
        EXPECT_FALSE(user_state_of(execution.run_state).ckg_variables);
        EXPECT_EQ(count_lines(capture.lines(), "warning Failed to fetch CKG data: code context retrieval error: no chat context"), 1u);
    }
}

// The turn as the code context retrieval reads it: its message, folders and references.
class CodeContextTurn final : public corvo::testing::ChatContextEntityFake {
public:
    chat::AgentContext agent;
    std::vector<chat::ContentPart> message;
    std::vector<context::ContextResolverReference> appended;
    // Counts the calls apart from what they brought, so that a later append with an empty list
    // would show too.
    int appends = 0;
    bool in_plan = true;
    std::optional<chat::WorkspaceItems> chat_retrieval;  // handed out once
    const chat::AgentContext& agent_context() const override { return agent; }
    bool retrieve_workspace_in_plan() const override { return in_plan; }
    boost::asio::awaitable<std::optional<chat::WorkspaceItems>> take_ckg_retrieve_result() override {
        // The exchange leaves nothing behind: the first caller gets the items and a later one gets
        // nullopt.
        co_return std::exchange(chat_retrieval, std::nullopt);
    }
    const std::vector<chat::ContentPart>& original_request() const override { return message; }
    std::string reply_to_message_id() const override { return "um-1"; }
    boost::asio::awaitable<void> append_references(std::vector<context::ContextResolverReference> references) override {
        ++appends;
        appended = std::move(references);
        co_return;
    }
};

class SnippetGraph final : public ckg::CKGService {
public:
    std::vector<ckg::SnippetRetrievalParams> asked;
    // Returned by copy on each call, so a test can assign a new answer between two retrievals of
    // the same graph.
    ckg::SnippetRetrieval answer;
    boost::asio::awaitable<ckg::SnippetRetrieval> retrieve_relevant_snippets(chat::AgentContext,
                                                                            ckg::SnippetRetrievalParams p) override {
        asked.push_back(std::move(p));
        co_return answer;
    }
};

TEST(CodeContextRetrieval, AsksForTheMessageWithoutItsTagAndAddsTheReferencesToTheTurn) {
    boost::asio::io_context io;
    auto turn = std::make_shared<CodeContextTurn>();
    turn->agent.workspace_folders = std::vector<std::string>{"/w"};
    // The three parts become " where\nis #workspace it". "#Workspace" is removed but the space
    // after it stays, the part holding "img" adds nothing, not even an empty line, and the
    // remaining two are joined by a newline.
    turn->message = {chat::ContentPart{0, std::string("#Workspace where")}, chat::ContentPart{1, std::string("img")},
                     chat::ContentPart{0, std::string("is #workspace it")}};
    auto graph = std::make_shared<SnippetGraph>();
    context::ContextResolverReference root;
    root.uri = "/";
    graph->answer = ckg::SnippetRetrieval(ckg::SnippetRetrievalResult{{bj::value("v1")}, {root}});

    auto found = run_on(io, retrieve_code_context("task-1", CodeContextHandles{turn, graph}));
    // The result has two layers: the outer one tells success from failure, and the optional inside
    // tells a found context from none. An empty optional is therefore still a success.
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(*found, (std::optional<std::vector<bj::value>>(std::vector<bj::value>{bj::value("v1")})));
    ASSERT_EQ(graph->asked.size(), 1u);
    EXPECT_EQ(graph->asked[0].query, " where\nis #workspace it");  // the tag in lower case stays
    EXPECT_EQ(graph->asked[0].workspace_folders, std::vector<std::string>{"/w"});
    EXPECT_EQ(graph->asked[0].user_message_id, "um-1");
    EXPECT_TRUE(graph->asked[0].workspace);
    ASSERT_EQ(turn->appended.size(), 1u);
    EXPECT_EQ(turn->appended[0].uri, "/");

    // No result: nothing, and the turn's references stay; a failure is the error's text.
    graph->answer = ckg::SnippetRetrieval{};
    EXPECT_EQ(run_on(io, retrieve_code_context("task-1", CodeContextHandles{turn, graph})).value(), std::nullopt);
    // Still the one append of the first retrieval; an answer without a result does not reach
    // append_references.
    EXPECT_EQ(turn->appends, 1);
    graph->answer = std::unexpected(std::string("CKG client lock acquisition timed out after 15s"));
    EXPECT_EQ(run_on(io, retrieve_code_context("task-1", CodeContextHandles{turn, graph})).error(),
              "code context retrieval error: CKG client lock acquisition timed out after 15s");
    // An empty message still asks, with an empty query.
    turn->message.clear();
    (void)run_on(io, retrieve_code_context("task-1", CodeContextHandles{turn, graph}));
    // The graph still answers with the error set above, so the result is thrown away and just the
    // recorded question is looked at.
    EXPECT_EQ(graph->asked.back().query, "");
}

TEST(CodeContextRetrieval, WithoutTheRetrievalInThePlanTheChatsOwnResultIsTakenAndTheGraphLeftAlone) {
    boost::asio::io_context io;
    auto turn = std::make_shared<CodeContextTurn>();
    turn->in_plan = false;
    turn->chat_retrieval = chat::WorkspaceItems{bj::value("from the chat")};
    auto graph = std::make_shared<SnippetGraph>();
    auto found = run_on(io, retrieve_code_context("task-1", CodeContextHandles{turn, graph}));
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(*found, (std::optional<std::vector<bj::value>>(std::vector<bj::value>{bj::value("from the chat")})));
    // Taken once per turn: the next caller gets nothing, and the graph is never asked.
    EXPECT_EQ(run_on(io, retrieve_code_context("task-1", CodeContextHandles{turn, nullptr})).value(), std::nullopt);
    // The second call even passed a null graph, so on this path the handle must not be used at
    // all.
    EXPECT_TRUE(graph->asked.empty());
    EXPECT_EQ(turn->appends, 0);
}

TEST(SupervisorIdle, ARegistryWithoutTheGraphServiceFailsTheNodeWithTheLookupsText) {
    boost::asio::io_context io;
    // No globals are registered here. A missing registration is an error of the node itself,
    // unlike a failed retrieval, which is logged and passed over.
    auto registry = std::make_shared<framework::TypeRegistry>();
    auto context = test_context(registry);
    auto execution = execution_with_plan_mode(false);
    auto done = run_on(io, IdleStateHandler().handle(fg::NoValue{}, context, execution));
    ASSERT_FALSE(done);
    EXPECT_NE(done.error().text().find("has not been set"), std::string::npos) << done.error().text();
}

}  // namespace
}  // namespace corvo::agent_v3::supervisor::testing
