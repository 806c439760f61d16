// The sub-agent's call_tool, resume, idle and finishwork nodes over a scripted tool execution.

#include "subagent_fixture.hpp"

#include "domain/agent_v3/agents/subagent/finishwork/finish_handler.hpp"
#include "domain/agent_v3/agents/subagent/idle/idle_handler.hpp"
#include "domain/agent_v3/agents/subagent/resume/resume_handler.hpp"
#include "framework/core/artifact.hpp"

namespace corvo::agent_v3::agents::subagent::testing {
namespace {

namespace ir = framework::core::interrupt_reason;
using call_tool::ToolCallHandler;
using resume::ResumeOutcome;
using call_tool::ToolExecutionDone;
using call_tool::ToolExecutionResult;

// The cast to the result's variant_type lets std::get_if look inside. Null means the visit ended
// some other way. The pointer aims into r, so it is good only while that result is neither
// destroyed nor assigned again.
const CallTool* replanned(const ToolCallHandlerResult& r) {
    const auto* p = std::get_if<tool_call_handler_result::RePlan>(&static_cast<const ToolCallHandlerResult::variant_type&>(r));
    return p ? &p->value : nullptr;
}
const Interrupt* interrupted(const ToolCallHandlerResult& r) {
    const auto* p = std::get_if<tool_call_handler_result::Interrupt>(&static_cast<const ToolCallHandlerResult::variant_type&>(r));
    return p ? &p->value : nullptr;
}

// The handler keeps the address of plan_files, so the registry is declared first: it is then built
// before the handler and destroyed after it.
struct CallToolNode : SubAgentFixture {
    plan::PlanFileRegistry plan_files;
    ToolCallHandler handler{&plan_files};

    // Drives the handler's coroutine to its end on the fixture's io and returns its outcome. The
    // input is taken by value, so a test can keep its own copy to compare with the replan.
    framework::graph::Outcome<ToolCallHandlerResult> visit(AgentExecution& execution, CallTool input) {
        return run_sync(io, handler.handle(std::move(input), context, execution));
    }
};

// Nothing is scripted here, and the three executions still succeed, so a test needs to script
// results only when a step must do something special.
TEST_F(CallToolNode, RunsEveryCallInOrderWithTheTurnTextsOnTheFirstAndTheLastFlagOnTheLast) {
    auto execution = execution_with();
    CallTool input = call_tool_of({tool("Read"), tool("Grep"), tool("Edit")}, "I will look");
    auto out = visit(execution, input);
    ASSERT_TRUE(out) << out.error().text();
    ASSERT_TRUE(replanned(*out));
    EXPECT_EQ(*replanned(*out), input);
    EXPECT_EQ(executor->names(), (std::vector<std::string>{"execute:Read", "execute:Grep", "execute:Edit"}));
    EXPECT_EQ(executor->seen[0].request.generation, "I will look");
    EXPECT_EQ(executor->seen[0].request.reasoning_content, "thinking");
    // The turn's generation and reasoning belong to the turn and not to a call, so they go out
    // once, with call 0, and the later requests carry empty strings.
    for (std::size_t i : {1u, 2u}) {
        EXPECT_EQ(executor->seen[i].request.generation, "");
        EXPECT_EQ(executor->seen[i].request.reasoning_content, "");
    }
    EXPECT_FALSE(executor->seen[0].request.is_last_tool_call);
    EXPECT_FALSE(executor->seen[1].request.is_last_tool_call);
    EXPECT_TRUE(executor->seen[2].request.is_last_tool_call);
    // A finished pass puts the index back to 0. If it stayed at 3, the next turn's calls would be
    // skipped up to there.
    EXPECT_EQ(execution.run_state.processing_toolcall_index, 0u);
}

TEST_F(CallToolNode, EmptyOrExhaustedCallsReplanAtOnceAndResetTheIndex) {
    // Start 0 goes with an empty call list, and start 5 with a list of one, where the index is
    // already past the end. Both leave no call to run.
    for (std::uint64_t start : {0u, 5u}) {
        auto execution = execution_with();
        execution.run_state.processing_toolcall_index = start;
        CallTool input = start == 0 ? CallTool{} : call_tool_of({tool("Read")});
        auto out = visit(execution, input);
        ASSERT_TRUE(out);
        ASSERT_TRUE(replanned(*out));
        EXPECT_EQ(*replanned(*out), input);
        EXPECT_EQ(execution.run_state.processing_toolcall_index, 0u);
    }
    // The executor is shared by both rounds, so this one check after the loop covers them both.
    EXPECT_TRUE(executor->seen.empty());
}

TEST_F(CallToolNode, AnInterruptStopsAtItsCallWithAllTurnCallsAndTheNextVisitContinuesThere) {
    auto execution = execution_with();
    CallTool input = call_tool_of({tool("Read"), tool("RunCommand"), tool("Edit")}, "go");
    // Scripted results are used up in order: Read finishes, RunCommand asks for confirmation, and
    // Edit is not reached in this visit.
    executor->script.push_back(ToolExecutionResult(ToolExecutionDone{}));
    executor->script.push_back(ToolExecutionResult(tool_confirm("coder", input.tool_calls[1])));
    auto out = visit(execution, input);
    ASSERT_TRUE(out);
    const Interrupt* stop = interrupted(*out);
    ASSERT_TRUE(stop);
    EXPECT_EQ(stop->task_id, "task-1");
    // The interrupt carries all three calls, the finished Read included, because the saved index 1
    // counts positions in that full list. A shortened list would make the resumed visit start at
    // the wrong call.
    EXPECT_EQ(stop->trigger_tool_calls, input.tool_calls);
    EXPECT_FALSE(stop->answer);
    EXPECT_EQ(execution.run_state.processing_toolcall_index, 1u);

    // The resume hands back the same calls with the decision; every step of the visit gets it.
    CallTool resumed = call_tool_of(input.tool_calls, "", UserActionDecision::Approve);
    // The index is still 1, so this visit starts at RunCommand. The names below therefore show
    // Read once, RunCommand twice (first interrupted, then approved) and Edit once.
    out = visit(execution, resumed);
    ASSERT_TRUE(out);
    ASSERT_TRUE(replanned(*out));
    EXPECT_EQ(executor->names(),
              (std::vector<std::string>{"execute:Read", "execute:RunCommand", "execute:RunCommand", "execute:Edit"}));
    // The seen list grows over both visits: entries 0 and 1 come from the first, 2 and 3 from the
    // resumed one.
    EXPECT_EQ(executor->seen[2].request.user_decision, UserActionDecision::Approve);
    EXPECT_EQ(executor->seen[3].request.user_decision, UserActionDecision::Approve);
    EXPECT_EQ(execution.run_state.processing_toolcall_index, 0u);
}

TEST_F(CallToolNode, ARejectedCallGoesToTheRejectionPathAndIsNotExecuted) {
    auto execution = execution_with();
    auto out = visit(execution, call_tool_of({tool("RunCommand")}, "", UserActionDecision::Reject));
    ASSERT_TRUE(out);
    // The fake executor puts the path taken before the tool's name, so "reject:" here, with no
    // "execute:" entry beside it, shows that the command did not run.
    EXPECT_EQ(executor->names(), (std::vector<std::string>{"reject:RunCommand"}));
}

TEST_F(CallToolNode, AnExecutionErrorEndsTheVisitAndKeepsTheIndex) {
    auto execution = execution_with();
    executor->script.push_back(ToolExecutionResult(ToolExecutionDone{}));
    // The second call fails after Read succeeded. The visit ends with that error, Grep is not
    // tried, and the index stays at 1, on the failed call, instead of going back to 0 as it does
    // after a full pass.
    executor->script.push_back(std::unexpected(AgentError::internal("tool broke")));
    auto out = visit(execution, call_tool_of({tool("Read"), tool("Edit"), tool("Grep")}));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().text(), AgentError::internal("tool broke").text());
    EXPECT_EQ(execution.run_state.processing_toolcall_index, 1u);
}

TEST_F(CallToolNode, ArtifactsAreKeptAndTheUsersOwnDecisionReplacesTheRecordedOne) {
    auto execution = execution_with();
    // The two records differ in who decided: done holds an artifact and an approval by the user,
    // by_system holds an action made by the system when a new query interrupts.
    ToolExecutionDone done;
    done.artifact = framework::core::Artifact{};
    framework::core::UserAction by_user;
    by_user.decision = UserActionDecision::Approve;
    done.user_action = by_user;
    ToolExecutionDone by_system;
    by_system.user_action = framework::core::UserAction::new_query_interrupt();
    executor->script.push_back(ToolExecutionResult(done));
    executor->script.push_back(ToolExecutionResult(by_system));
    auto out = visit(execution, call_tool_of({tool("Write"), tool("Read")}));
    ASSERT_TRUE(out);
    ASSERT_TRUE(replanned(*out));
    // The last step's own record: the system's rejection does not count as the user's decision.
    EXPECT_FALSE(replanned(*out)->user_decision);
    // Just the first of the two steps brought an artifact, so the run state holds one.
    EXPECT_EQ(execution.run_state.artifacts.size(), 1u);

    // The first visit used up the script, so the result is queued again. This call comes in
    // without a decision, and the Approve on the replan can only come from the step's own record.
    executor->script.push_back(ToolExecutionResult(done));
    out = visit(execution, call_tool_of({tool("Write")}));
    ASSERT_TRUE(out);
    EXPECT_EQ(replanned(*out)->user_decision, UserActionDecision::Approve);
    // Artifacts add up over visits: one from the first visit and one from this makes 2.
    EXPECT_EQ(execution.run_state.artifacts.size(), 2u);
}

TEST_F(CallToolNode, AnApprovedPlanExitLeavesPlanModeAndMarksASessionWithAPlanFileClearable) {
    struct Case {
        bool plan_mode_enabled;
        std::optional<UserActionDecision> decision;
        bool has_plan_file;
        bool plan_mode_after;
        bool clearable_after;
    };
    // Rows one and two approve the exit with the setting on, so plan mode ends, but the session
    // becomes clearable only where a plan file was recorded. Row three has no decision and row
    // four has the setting off: both stay in plan mode and are not clearable, although a file
    // exists.
    const Case cases[] = {
        {true, UserActionDecision::Approve, true, false, true},
        {true, UserActionDecision::Approve, false, false, false},  // only the log line differs
        {true, std::nullopt, true, true, false},
        {false, UserActionDecision::Approve, true, true, false},
    };
    for (const auto& c : cases) {
        // Each case gets its own registry and handler, because a clearable mark left by the first
        // row would spoil the rows that expect none.
        plan::PlanFileRegistry files;
        ToolCallHandler node(&files);
        // The id must be that of the session in the fixture's context, otherwise the first row
        // would not find its plan file.
        if (c.has_plan_file) files.record("s1", "/plans/p.md");
        agent->settings.plan_mode_enabled = c.plan_mode_enabled;
        UserState state;
        state.plan_mode = true;
        auto execution = execution_with(state);
        auto out = run_sync(io, node.handle(call_tool_of({tool("ExitPlanMode")}, "", c.decision), context, execution));
        ASSERT_TRUE(out);
        EXPECT_EQ(user_state_of(execution.run_state).plan_mode, c.plan_mode_after);
        EXPECT_EQ(files.is_clearable("s1"), c.clearable_after);
        // The tool runs through the normal execute path in all four cases. The executor is shared
        // by the rounds, so the last entry is the current one.
        EXPECT_EQ(executor->seen.back().kind, "execute");
    }
}

TEST_F(CallToolNode, WithoutAToolExecutorTheVisitFails) {
    // An empty registry replaces the fixture's, so the handler finds no executor. That must come
    // back as an error outcome and not as a crash.
    context->set_registry(std::make_shared<framework::TypeRegistry>());
    auto execution = execution_with();
    auto out = visit(execution, call_tool_of({tool("Read")}));
    ASSERT_FALSE(out);
    EXPECT_NE(out.error().text().find("has not been set"), std::string::npos);
}

// ---- resume ----

ResumeOutcome resume_of(UserState& state, Interrupt interrupt, bool route = true) {
    // The resuming agent is always "coder" in these tests, so a reason that names "search" belongs
    // to another agent.
    return resume::resume_outcome(resume::ResumeAgent{"coder", route}, state, interrupt);
}

Interrupt interrupt_of(framework::core::InterruptReason reason, std::optional<UserActionDecision> answer = std::nullopt) {
    Interrupt i;
    i.task_id = "task-1";
    i.reason = std::move(reason);
    i.trigger_tool_calls = {tool("RunCommand"), tool("Read")};
    // Without an answer the field stays empty. That differs from an action holding some decision,
    // and the unanswered case relies on it.
    if (answer) {
        framework::core::UserAction action;
        action.decision = *answer;
        i.answer = action;
    }
    return i;
}

TEST(ResumeOutcomeTest, ToolConfirmOfThisAgentResumesTheCallsWithTheDecisionRejectWhenUnanswered) {
    // Pairs of the answer given and the decision expected. No answer at all counts as Reject, so a
    // confirmation that nobody gave does not let the command run. The optionals are spelled out
    // because the pairs in a braced list must share one type.
    for (auto [answer, decision] : {std::pair{std::optional<UserActionDecision>{}, UserActionDecision::Reject},
                                    std::pair{std::optional{UserActionDecision::Approve}, UserActionDecision::Approve},
                                    std::pair{std::optional{UserActionDecision::Reject}, UserActionDecision::Reject}}) {
        UserState state;
        auto i = interrupt_of(tool_confirm("coder", tool("RunCommand")), answer);
        auto out = resume_of(state, i);
        const auto* call = std::get_if<interrupt_result::CallTool>(&static_cast<ResumeOutcome::variant_type&>(out));
        ASSERT_TRUE(call);
        // Both trigger calls come back and not just the confirmed one. The turn's text is left
        // empty.
        EXPECT_EQ(call->value, call_tool_of(i.trigger_tool_calls, "", decision));
    }
}

TEST(ResumeOutcomeTest, RetriesOfThisAgentReplanWithTheirStateChanges) {
    UserState state;
    // The cache is filled first, so that the check for an empty one shows the retry dropped it.
    state.render_cache = make_render_cache({{1, RenderResult{}}});
    ir::RetryWithFallbackModel fallback;
    fallback.agent_id = "coder";
    fallback.config_name = "model-b";
    auto out = resume_of(state, interrupt_of(fallback));
    EXPECT_TRUE(std::holds_alternative<interrupt_result::RePlan>(static_cast<ResumeOutcome::variant_type&>(out)));
    EXPECT_FALSE(state.render_cache);
    ASSERT_TRUE(state.replan_once_state);
    EXPECT_EQ(state.replan_once_state->turns, 0);
    EXPECT_EQ(state.replan_once_state->limit, 1);

    state.render_cache = make_render_cache({{1, RenderResult{}}});
    ir::RetryWithResumeModel resumed;
    resumed.agent_id = "coder";
    // The state still holds the replan_once_state that the fallback retry set, so the checks below
    // show that this kind of retry removes it and also drops the refilled cache.
    out = resume_of(state, interrupt_of(resumed));
    EXPECT_TRUE(std::holds_alternative<interrupt_result::RePlan>(static_cast<ResumeOutcome::variant_type&>(out)));
    EXPECT_FALSE(state.render_cache);
    EXPECT_FALSE(state.replan_once_state);
}

TEST(ResumeOutcomeTest, AnotherAgentsInterruptResumesThatAgent) {
    ir::RetryWithFallbackModel fallback;
    fallback.agent_id = "search";
    fallback.task_id = "task-9";
    ir::RetryWithResumeModel resumed;
    resumed.agent_id = "search";
    resumed.task_id = "task-9";
    struct Case {
        framework::core::InterruptReason reason;
        bool route;
    };
    // The flag is the route expected on the result. resume_of passes true in all three cases, yet
    // only the tool confirmation hands it on, and the two retries give false.
    const Case cases[] = {{tool_confirm("search", tool("Edit")), true}, {fallback, false}, {resumed, false}};
    for (const auto& c : cases) {
        UserState state;
        state.render_cache = make_render_cache();
        Interrupt i = interrupt_of(c.reason, UserActionDecision::Approve);
        // The helper's confirmation gets the same task id as the two retries. The interrupt itself
        // says "task-1", so finding "task-9" in the result proves that the id is taken from the
        // reason.
        if (std::holds_alternative<ir::ToolConfirm>(static_cast<const framework::core::InterruptReason::variant_type&>(c.reason)))
            std::get<ir::ToolConfirm>(static_cast<framework::core::InterruptReason::variant_type&>(i.reason)).task_id = "task-9";
        auto out = resume_of(state, i);
        const auto* call = std::get_if<interrupt_result::CallAgent>(&static_cast<ResumeOutcome::variant_type&>(out));
        ASSERT_TRUE(call);
        EXPECT_TRUE(call->value.resume);
        EXPECT_EQ(call->value.agent_id, "search");
        EXPECT_EQ(call->value.task_id, "task-9");
        EXPECT_EQ(call->value.tool_calls, i.trigger_tool_calls);
        EXPECT_EQ(call->value.user_action, i.answer);
        EXPECT_EQ(call->value.sub_agent_route, c.route);
        EXPECT_TRUE(state.render_cache);  // another agent's retry leaves this state alone
    }
}

TEST(ResumeOutcomeTest, QuestionsAndManualConfirmsGoBackToTheirToolUnlessAnotherTaskCausedThem) {
    framework::core::Question question;
    question.agent_id = "coder";
    question.tool_call = tool("AskUserQuestion");
    UserState state;
    // The question names this agent and no other task caused the interrupt, so the answer goes
    // back to the tool as its decision.
    auto own = resume_of(state, interrupt_of(ir::AskUser{question}, UserActionDecision::Approve));
    const auto* call = std::get_if<interrupt_result::CallTool>(&static_cast<ResumeOutcome::variant_type&>(own));
    ASSERT_TRUE(call);
    EXPECT_EQ(call->value.user_decision, UserActionDecision::Approve);

    auto manual = interrupt_of(ir::RetryManualConfirm{bj::object{}});
    auto manual_out = resume_of(state, manual);
    EXPECT_TRUE(std::holds_alternative<interrupt_result::CallTool>(static_cast<ResumeOutcome::variant_type&>(manual_out)));
    // Only this field changes between the two calls. The reason names no agent, so caused_task_id
    // alone turns the result from a tool call into an agent call.
    manual.caused_task_id = "task-7";
    manual_out = resume_of(state, manual);
    const auto* other = std::get_if<interrupt_result::CallAgent>(&static_cast<ResumeOutcome::variant_type&>(manual_out));
    ASSERT_TRUE(other);
    // The id is the causing task's and not the interrupt's own "task-1".
    EXPECT_EQ(other->value.task_id, "task-7");
}

struct ResumeNode : SubAgentFixture {};

TEST_F(ResumeNode, EmitsTheLastTurnsUsageAgainOnlyWhenThereIsOne) {
    resume::ResumeHandler node;
    EXPECT_EQ(node.name(), "__INTERRUPT__");
    auto execution = execution_with();
    auto out = run_sync(io, node.handle(interrupt_of(tool_confirm("coder", tool("Edit"))), context, execution));
    ASSERT_TRUE(out);
    // The first state has no last turn usage, so the node sends no event at all instead of one
    // with zeros.
    EXPECT_TRUE(drain().empty());

    UserState state;
    // The third number is the total, 10 + 5 = 15, and is the one checked on the event below.
    state.last_turn_token_usage = chat::TokenUsage{10, 5, 15, std::nullopt, std::nullopt};
    execution = execution_with(state);
    out = run_sync(io, node.handle(interrupt_of(tool_confirm("coder", tool("Edit"))), context, execution));
    ASSERT_TRUE(out);
    auto sent = drain();
    ASSERT_EQ(sent.size(), 1u);
    const auto& usage = std::get<framework::agent::framework_event::TokenUsage>(sent[0]);
    EXPECT_EQ(usage.total_tokens, 15u);
}

// ---- idle, finishwork ----

class FakeHandoff final : public definition::HandoffBuilder {
public:
    // Answers any input with a single "handoff" message, which a test can tell from the "old" one
    // already in the run state, and counts how often it was asked.
    boost::asio::awaitable<std::expected<std::vector<framework::Message>, AgentError>> build(
        std::vector<framework::Message> messages) override {
        ++calls;
        seen = messages.size();
        std::vector<framework::Message> out;
        out.push_back(framework::Message::system("handoff"));
        co_return out;
    }
    int calls = 0;
    std::size_t seen = 0;
};

struct EndNodes : SubAgentFixture {};

TEST_F(EndNodes, IdleReturnsOnAnEmptyRunState) {
    idle::IdleStateHandler node;
    // A bare execution without a UserState, so the node must finish without needing one.
    AgentExecution execution;
    EXPECT_TRUE(run_sync(io, node.handle(framework::graph::NoValue{}, context, execution)));
}

TEST_F(EndNodes, FinishworkPassesThePayloadAndBuildsHandoffsOnlyWithBothSwitchesOn) {
    struct Case {
        bool builder;
        std::optional<bool> first;
        bool second;
        bool called;
    };
    // The columns are builder present, agent switch, enabled flag and whether a build is expected.
    // An unset switch counts as off, and only the last row has everything in place.
    const Case cases[] = {{false, true, true, false}, {true, std::nullopt, true, false}, {true, false, true, false},
                          {true, true, false, false}, {true, true, true, true}};
    for (const auto& c : cases) {
        auto handoff = std::make_shared<FakeHandoff>();
        agent->handoff_builder = c.builder ? handoff : nullptr;
        agent->handoff_switch = c.first;
        agent->handoff_enabled = c.second;
        finishwork::FinishStateHandler node;
        auto execution = execution_with();
        execution.run_state.messages.push_back(framework::Message::system("a"));
        execution.run_state.handoff_messages.push_back(framework::Message::system("old"));
        // Null and an object must both come out unchanged. Each case thus makes two visits on one
        // execution, and the check below asks for more than zero calls, not for exactly one.
        for (bj::value payload : {bj::value(nullptr), bj::parse(R"({"summary":"done"})")}) {
            auto out = run_sync(io, node.handle(payload, context, execution));
            ASSERT_TRUE(out);
            EXPECT_EQ(*out, payload);
        }
        EXPECT_EQ(handoff->calls > 0, c.called);
        // The built messages replace the old list. If they were appended, two visits would leave
        // three entries: "old" and twice "handoff".
        ASSERT_EQ(execution.run_state.handoff_messages.size(), 1u);
        EXPECT_EQ(framework::message_text(execution.run_state.handoff_messages[0]), c.called ? "handoff" : "old");
    }
}

}  // namespace
}  // namespace corvo::agent_v3::agents::subagent::testing
