// The supervisor's single sub-agent call: reading the Task call, preparing the sub-agent's run,
// and recording what the sub-agent's run reports.

#include "agent_v3/supervisor/agent_call_fakes.hpp"

#include <gtest/gtest.h>

namespace corvo::agent_v3::supervisor::test {
namespace {

namespace ae = framework::core::agent_error;
namespace ir = framework::core::interrupt_reason;
using Strings = std::vector<std::string>;

// ---- the sub-agent input ----

TEST(TaskInput, QueryLanguageAndDescriptionComeFromTheArguments) {
    // A string query wins over the prompt, and a query of another type is passed over:
    // {"query":3,"prompt":"P"} gives "P". With no usable text the whole arguments become the input
    // as JSON, which is why the plain string keeps its quotes. A language or description that is
    // not a string counts as absent.
    struct Case {
        const char* arguments;
        std::string input;
        std::string description;
    };
    const Case cases[] = {
        {R"({"prompt":"P","response_language":"German"})", "P\n\nRespond in German.", ""},
        {R"({"query":"Q","prompt":"P","description":"look"})", "Q", "look"},
        {R"({"query":3,"prompt":"P"})", "P", ""},
        {R"({"query":1,"response_language":2,"description":4})", R"({"query":1,"response_language":2,"description":4})",
         ""},
        {R"("just text")", R"("just text")", ""},
    };
    for (const Case& c : cases) {
        const bj::value arguments = bj::parse(c.arguments);
        EXPECT_EQ(compose_task_input(task_query(arguments), task_response_language(arguments)), c.input) << c.arguments;
        EXPECT_EQ(task_description(arguments), c.description) << c.arguments;
    }
}

// ---- which sub-agent a call names ----

TEST(ParseTaskCall, TheTaskCallOrTheAgentIdNamesTheSubAgent) {
    // With Task routing, the first call named exactly "Task" decides, and only its subagent_type
    // counts. If that is not a string, or the arguments are no object, the agent id stands and
    // later Task calls are not tried. Without Task routing the agent id is used whatever the calls
    // say.
    struct Case {
        const char* name;
        bool task_routing;
        std::vector<framework::ToolCall> calls;
        std::string result;
        // Names the custom-agent store was asked for. A name read from a Task call is looked up,
        // and so is the agent id when routing goes by it; the agent id used as a fallback is not.
        Strings store_lookups;
    };
    const Case cases[] = {
        {"the first Task call among others",
         true,
         {tool_call("c1", "Read", bj::object{{"subagent_type", "Reader"}}),
          tool_call("c2", "Task", bj::object{{"subagent_type", "DocumentTask"}})},
         "DocumentTask",
         {"DocumentTask"}},
        {"a lower-case task is no Task call", true, {tool_call("c1", "task", bj::object{{"subagent_type", "X"}})}, "agent-id", {}},
        {"arguments that are a string", true, {tool_call("c1", "Task", bj::value(R"({"subagent_type":"X"})"))}, "agent-id", {}},
        {"a subagent_type that is a number", true, {tool_call("c1", "Task", bj::object{{"subagent_type", 3}})}, "agent-id", {}},
        {"only the first Task call is read",
         true,
         {tool_call("c1", "Task", bj::object{{"other", 1}}), tool_call("c2", "Task", bj::object{{"subagent_type", "Y"}})},
         "agent-id",
         {}},
        {"routing by agent id", false, {tool_call("c1", "Task", bj::object{{"subagent_type", "X"}})}, "agent-id", {"agent-id"}},
        {"a custom agent's unique name gives its key",
         true,
         {tool_call("c1", "Task", bj::object{{"subagent_type", "my helper"}})},
         "custom-key-7",
         {"my helper"}},
    };
    for (const Case& c : cases) {
        // A new supervisor for each case keeps the recorded lookups from adding up.
        Supervisor supervisor;
        // A unique name found in the store is replaced by its key. A name the store does not know,
        // such as "DocumentTask", is returned as it was read.
        supervisor.services->custom_agents["my helper"] = "custom-key-7";
        CallAgent call;
        call.agent_id = "agent-id";
        call.tool_calls = c.calls;
        EXPECT_EQ(supervisor.run(parse_task_call(call, c.task_routing, *supervisor.services)), c.result) << c.name;
        EXPECT_EQ(supervisor.services->store_lookups, c.store_lookups) << c.name;
    }
}

// ---- the runner ----

// A supervisor whose Task call to "coder" was planned, and a sub-agent run to replay.
struct Runner {
    Supervisor supervisor;
    CallAgent call = task_call("call-1", "coder");

    // Starts the supervisor at 4 turns, a number no replayed run reports, so a test can see
    // whether the sub-agent's count was taken over. The two instances allow the same replay as an
    // ordinary or as a document sub-agent.
    Runner() {
        supervisor.services->instances["coder"] = {"coder_type", "Coder"};
        supervisor.services->instances["DocumentTask"] = {"document_type", "Documents"};
        supervisor.planned(call.tool_calls);
        supervisor.execution.run_state.turns = 4;
    }

    // Replays the given events as a finished stream and skips the parsing and start steps: the key
    // goes straight into agent_id, as if the call had already been resolved.
    Outcome<AgentCallResult> run(std::vector<FrameworkEvent> events, std::string key = "coder") {
        auto [tx, rx] = FrameworkEventQueue::make(base::task_runtime().executor());
        for (auto& event : events) tx.try_send(std::move(event));
        // Dropping the sender closes the queue behind the last event. Without this the runner
        // would wait for more when the events hold no completion.
        tx.reset();
        auto launched = std::make_shared<LaunchResult>(
            LaunchResult{"sub-task", framework::core::FrameworkTask::create("sub-task", {}), std::move(rx)});
        CallAgent resolved = call;
        resolved.agent_id = std::move(key);
        return supervisor.run(run_agent_call(supervisor.context, supervisor.execution, std::move(resolved),
                                             std::move(launched), *supervisor.services));
    }
};

// The end of the stream alone is no result. Events seen so far are passed on, but no history,
// answer or turn count is written, so the supervisor stays at 4 turns and plans again.
TEST(SubAgentRunner, AStreamThatEndsWithoutCompletionReplansAndWritesNothing) {
    Runner r;
    Supervisor& supervisor = r.supervisor;
    fe::ResponseGenerated said{"coder", "Coder", "run-2", "hello"};
    auto outcome = r.run({said, fe::TokenUsage{}});
    ASSERT_TRUE(outcome) << outcome.error().text();
    EXPECT_TRUE(std::holds_alternative<agent_call_result::RePlan>(*outcome));
    EXPECT_TRUE(supervisor.history->entries.empty());
    // What the sub-agent said reaches the supervisor's caller unchanged.
    EXPECT_EQ(supervisor.reported(), (Strings{"ResponseGenerated", "TokenUsage"}));
    EXPECT_EQ(supervisor.execution.run_state.turns, 4u);
}

TEST(SubAgentRunner, ACompletedRunHandsBackHistoryArtifactsTurnsAndSummary) {
    Runner r;
    Supervisor& supervisor = r.supervisor;
    // Takes away the run mode, which decides whether the Task call is answered. Summary, artifacts
    // and turns are handed back even without it.
    supervisor.services->mode.reset();
    auto done = completed(bj::object{{"summary", "all done"}, {"thought", "hmm"}}, 9);
    // This message is the single history entry expected below. It shows that the sub-agent's own
    // messages are written apart from any answer to the Task call.
    done.handoff_messages.push_back(framework::Message(framework::HumanMessage{}));
    framework::core::Artifact artifact;
    artifact.artifact_id = "a1";
    done.artifacts.push_back(artifact);
    auto outcome = r.run({done});
    ASSERT_TRUE(outcome) << outcome.error().text();
    EXPECT_TRUE(std::holds_alternative<agent_call_result::RePlan>(*outcome));
    EXPECT_EQ(supervisor.state().last_agent_finish_summary, "all done");
    EXPECT_EQ(supervisor.execution.run_state.turns, 9u);
    ASSERT_EQ(supervisor.execution.run_state.artifacts.size(), 1u);
    EXPECT_EQ(supervisor.execution.run_state.artifacts[0].artifact_id, "a1");
    // Without a run mode only the sub-agent's own history is written: the Task call gets no answer.
    ASSERT_EQ(supervisor.history->entries.size(), 1u);
    EXPECT_TRUE(supervisor.history->tool_results().empty());
    EXPECT_TRUE(supervisor.execution.run_state.messages.empty());
    // An ordinary completion leaves the supervisor's work open; the document sub-agent below is
    // the contrast.
    EXPECT_FALSE(supervisor.state().should_finished);
}

// A payload object becomes template variables without thought and agent_id, with other values
// turned into text: {"summary":"S","thought":"T","agent_id":"x","n":2} gives summary "S" and n
// "2". A plain string becomes the summary.
TEST(SubAgentRunner, TheAnswerModeRendersTheTaskResultFromThePayload) {
    struct Case {
        std::uint8_t mode;
        bj::value payload;
        bool plan_mode;
        // The sub-agent reports 9 turns. Under mode value 1 the supervisor keeps its own 4, while
        // under 2 and 3 it takes over the 9.
        std::uint32_t turns_after;
        std::string variables;
    };
    const Case cases[] = {
        {1, bj::object{{"summary", "S"}, {"thought", "T"}, {"agent_id", "x"}, {"n", 2}}, false, 4,
         R"({"summary":"S","n":"2"})"},
        {2, bj::value("plain words"), false, 9, R"({"summary":"plain words"})"},
        {3, bj::object{{"summary", "S"}}, true, 9, R"({"summary":"S"})"},
    };
    for (const Case& c : cases) {
        Runner r;
        Supervisor& supervisor = r.supervisor;
        supervisor.services->mode = std::array<std::uint8_t, 3>{0, 0, c.mode};
        // The state is read as a copy, so the changed plan mode has no effect until it is set
        // back.
        UserState state = supervisor.state();
        state.plan_mode = c.plan_mode;
        supervisor.set_state(state);
        auto outcome = r.run({completed(c.payload, 9)});
        ASSERT_TRUE(outcome) << outcome.error().text();
        EXPECT_EQ(supervisor.execution.run_state.turns, c.turns_after) << int(c.mode);
        ASSERT_EQ(supervisor.services->rendered.size(), 1u);
        // The renderer is asked by agent type, "coder_type", and not by the key "coder" used in
        // the call.
        EXPECT_EQ(supervisor.services->rendered[0].first, "coder_type");
        EXPECT_EQ(bj::serialize(supervisor.services->rendered[0].second), c.variables);
        std::string expected = "<toolcall_result status=\"done\">\nrendered:" + c.variables + "\n</toolcall_result>";
        // In plan mode the reminder follows the closing tag, so it is not part of the sub-agent's
        // result.
        if (c.plan_mode) expected += "\nPLAN MODE REMINDER";
        auto results = supervisor.history->tool_results();
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0], (std::pair<std::string, std::string>{"call-1", expected}));
        // The answer goes to the run state's messages as well as to the history. Without a run
        // mode neither gets one.
        ASSERT_EQ(supervisor.execution.run_state.messages.size(), 1u);
    }
}

// A rendering error must not lose the sub-agent's work, so the payload's JSON takes the place of
// the rendered text inside the same tags. The thought is left out here too, which leaves
// {"summary":"S"}.
TEST(SubAgentRunner, AFailingRendererFallsBackToThePayloadText) {
    Runner r;
    Supervisor& supervisor = r.supervisor;
    supervisor.services->mode = std::array<std::uint8_t, 3>{0, 0, 1};
    supervisor.services->render_error = AgentError(ae::PromptProviderError{framework::core::PromptProviderError(
        framework::core::prompt_provider_error::RenderFail{"no"})});
    auto outcome = r.run({completed(bj::object{{"summary", "S"}, {"thought", "T"}})});
    ASSERT_TRUE(outcome);
    auto results = supervisor.history->tool_results();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].second, "<toolcall_result status=\"done\">\n{\"summary\":\"S\"}\n</toolcall_result>");
}

TEST(SubAgentRunner, ADocumentSubAgentEndsTheWorkAtOnce) {
    Runner r;
    Supervisor& supervisor = r.supervisor;
    // The second event is already queued when the completion is read, so its absence from the
    // reported events shows that the runner stopped reading and did not just reach the end.
    auto outcome = r.run({completed(bj::object{}), fe::ResponseGenerated{"d", "D", "r", "late"}}, "DocumentTask");
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(std::holds_alternative<agent_call_result::RePlan>(*outcome));
    EXPECT_TRUE(supervisor.state().should_finished);
    EXPECT_TRUE(supervisor.reported().empty());  // the later event is not read
}

// Each error is returned to the caller unchanged and brings its turn count, 11, along. The cases
// differ only in whether the Task call also gets a failed answer: a turn limit and a JSON repair
// error leave it open.
TEST(SubAgentRunner, ASubAgentErrorIsAnsweredUnlessItIsATurnLimitOrJsonRepair) {
    struct Case {
        AgentError error;
        bool answered;
    };
    const Case cases[] = {
        {AgentError::internal("broke"), true},
        {AgentError(ae::ExceedTurnsLimit{}), false},
        {AgentError(framework::core::LLMError(framework::core::llm_error::RepairJSONError{"bad", false, false})), false},
    };
    for (const Case& c : cases) {
        Runner r;
        Supervisor& supervisor = r.supervisor;
        auto outcome = r.run({fe::ErrorOccurred{c.error, 11}});
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error(), c.error);
        EXPECT_EQ(supervisor.execution.run_state.turns, 11u);
        auto results = supervisor.history->tool_results();
        if (c.answered) {
            ASSERT_EQ(results.size(), 1u) << c.error.text();
            EXPECT_EQ(results[0].second, failed_text(c.error.text()));
        } else {
            EXPECT_TRUE(results.empty()) << c.error.text();
        }
    }
}

// The interrupt changes hands: its task id becomes the supervisor's, and the sub-agent's
// "sub-task-9" moves to caused_task_id. That keeps the id under which the sub-agent can be
// continued once the user has answered.
TEST(SubAgentRunner, ASubAgentInterruptBecomesTheSupervisorsInterrupt) {
    Runner r;
    Supervisor& supervisor = r.supervisor;
    const CallAgent& call = r.call;
    framework::core::Interrupt held;
    held.task_id = "sub-task-9";
    framework::core::Question question;
    question.message = "which file?";
    held.reason = ir::AskUser{question};
    auto outcome = r.run({fe::Interrupt{held}});
    ASSERT_TRUE(outcome);
    const auto* interrupt = std::get_if<agent_call_result::Interrupt>(&*outcome);
    ASSERT_NE(interrupt, nullptr);
    EXPECT_EQ(interrupt->value.task_id, "supervisor-task");
    EXPECT_EQ(interrupt->value.caused_task_id, "sub-task-9");
    // The Task call travels with the interrupt, so the same call can be taken up again after the
    // answer.
    EXPECT_EQ(interrupt->value.trigger_tool_calls, call.tool_calls);
    EXPECT_EQ(interrupt->value.reason, held.reason);
    EXPECT_FALSE(interrupt->value.answer);
    // The Task call stays unanswered while the user is asked, as its result is not known yet.
    EXPECT_TRUE(supervisor.history->entries.empty());
}

// A completion counts only once its history is written, so the store's error becomes the outcome
// instead of a new planning round.
TEST(SubAgentRunner, AFailedHistoryWriteEndsTheRun) {
    Runner r;
    Supervisor& supervisor = r.supervisor;
    supervisor.history->fail_with = "disk full";
    auto done = completed(bj::object{});
    // Gives the completion a message to write, so that the failing history is reached.
    done.handoff_messages.push_back(framework::Message(framework::HumanMessage{}));
    auto outcome = r.run({done});
    ASSERT_FALSE(outcome);
    EXPECT_NE(outcome.error().text().find("disk full"), std::string::npos) << outcome.error().text();
}

// ---- the node ----

// A supervisor that knows the sub-agent "coder", whose run completes.
struct NodeWorld {
    Supervisor supervisor;
    NodeWorld() {
        supervisor.services->instances["coder"] = {"coder_type", "Coder"};
        // The scripted run ends with summary "ok" after 2 turns. Tests that need another course
        // replace the events or set a start error.
        supervisor.services->scripts["coder"].events = {completed(bj::object{{"summary", "ok"}}, 2)};
    }
};

// The reference is bound to the world declared just above it, so the two must stay in this order.
// Tests that loop over cases shadow both with a new world.
struct AgentCallNodeTest : ::testing::Test {
    NodeWorld world;
    Supervisor& supervisor = world.supervisor;
};

// Covers the steps around a fresh start: older call records are cleared, the input is composed
// from the arguments, the supervisor's turns and artifacts are handed over, and one checkpoint is
// saved.
TEST_F(AgentCallNodeTest, AFreshCallStartsTheSubAgentWithTheComposedInput) {
    CallAgent call = task_call("call-1", "coder");
    call.tool_calls[0].function.arguments = bj::object{
        {"subagent_type", "coder"}, {"prompt", "fix it"}, {"response_language", "French"}, {"description", "fixing"}};
    supervisor.planned(call.tool_calls);
    supervisor.execution.run_state.turns = 6;
    framework::core::Artifact artifact;
    artifact.artifact_id = "kept";
    supervisor.execution.run_state.artifacts.push_back(artifact);
    // A record left from an earlier call. Since this run is not a retry, it must be dropped and
    // not rebound.
    supervisor.context->push_agent_call("old", "old-task", std::nullopt, 0);

    auto outcome = supervisor.call_agent(call);
    ASSERT_TRUE(outcome) << outcome.error().text();
    EXPECT_TRUE(std::holds_alternative<agent_call_result::RePlan>(*outcome));
    ASSERT_EQ(supervisor.services->starts.size(), 1u);
    const SubAgentStart& start = supervisor.services->starts[0];
    EXPECT_EQ(start.agent_id, "coder");
    EXPECT_EQ(start.input, "fix it\n\nRespond in French.");
    EXPECT_EQ(start.description, "fixing");
    EXPECT_EQ(start.turns, 6u);
    ASSERT_EQ(start.artifacts.size(), 1u);
    EXPECT_EQ(start.tool_call.id, "call-1");
    EXPECT_EQ(supervisor.services->checkpoint_saves, 1);
    // The list ends empty because the scripted services add no record. With the real services the
    // new run is listed at this point.
    EXPECT_TRUE(supervisor.context->list_agent_calls().empty());  // the old records were cleared
    EXPECT_EQ(supervisor.state().last_agent_finish_summary, "ok");
}

TEST_F(AgentCallNodeTest, SeparateTurnCountingStartsTheSubAgentAtZero) {
    // With the third value at 1 the sub-agent has its own count, so the supervisor's 6 turns are
    // not passed on and the start shows 0.
    supervisor.services->mode = std::array<std::uint8_t, 3>{0, 0, 1};
    supervisor.execution.run_state.turns = 6;
    auto outcome = supervisor.call_agent(task_call("call-1", "coder"));
    ASSERT_TRUE(outcome);
    ASSERT_EQ(supervisor.services->starts.size(), 1u);
    EXPECT_EQ(supervisor.services->starts[0].turns, 0u);
}

TEST_F(AgentCallNodeTest, AnUnknownSubAgentIsAnsweredAsAFailedCall) {
    for (bool plan_mode : {false, true}) {
        // A new world for each mode hides the fixture's, so the history holds just this round's
        // answer.
        NodeWorld world;
        Supervisor& supervisor = world.supervisor;
        UserState state;
        state.plan_mode = plan_mode;
        supervisor.set_state(state);
        CallAgent call = task_call("call-1", "nobody");
        supervisor.planned(call.tool_calls);
        auto outcome = supervisor.call_agent(call);
        ASSERT_TRUE(outcome);
        EXPECT_TRUE(std::holds_alternative<agent_call_result::RePlan>(*outcome));
        EXPECT_TRUE(supervisor.services->starts.empty());
        std::string expected = failed_text("agent nobody not found");
        // A failed call gets the plan-mode reminder as well, after the failure text.
        if (plan_mode) expected += "\nPLAN MODE REMINDER";
        EXPECT_EQ(supervisor.history->tool_results(), (std::vector<std::pair<std::string, std::string>>{
                                                          {"call-1", expected}}));
    }
}

// A start error is turned into the answer to the Task call and the supervisor plans again. The
// checkpoint belongs to a started run, so none is saved here, against one for a successful start.
TEST_F(AgentCallNodeTest, AStartThatFailsIsAnsweredAsAFailedCall) {
    supervisor.services->scripts["coder"].start_error = AgentError::internal("Agent run store not available");
    CallAgent call = task_call("call-1", "coder");
    supervisor.planned(call.tool_calls);
    auto outcome = supervisor.call_agent(call);
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(std::holds_alternative<agent_call_result::RePlan>(*outcome));
    auto results = supervisor.history->tool_results();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_NE(results[0].second.find("Agent run store not available"), std::string::npos);
    EXPECT_EQ(supervisor.services->checkpoint_saves, 0);
}

TEST_F(AgentCallNodeTest, ARestartedRunRebindsTheRecordedAgentRun) {
    // The record's key matches the agent named in the call, and its task id is the run to go back
    // to.
    supervisor.context->push_agent_call("coder", "recorded-task", std::string("d"), 0);
    supervisor.execution.run_state.is_retrying = true;
    auto outcome = supervisor.call_agent(task_call("call-1", "coder"));
    ASSERT_TRUE(outcome);
    // Starting again would do the work twice, so the recorded run is resumed and nothing new is
    // started.
    EXPECT_TRUE(supervisor.services->starts.empty());
    ASSERT_EQ(supervisor.services->resumed.size(), 1u);
    EXPECT_EQ(supervisor.services->resumed[0].task_id, "recorded-task");
}

TEST_F(AgentCallNodeTest, AResumedCallContinuesTheSubAgentTaskWithTheAnswer) {
    CallAgent call = task_call("call-1", "coder");
    call.resume = true;
    call.task_id = "sub-task-3";
    framework::core::UserAction action;
    // A default action is enough: the call needs an answer to be present, whatever it says.
    call.user_action = action;
    auto outcome = supervisor.call_agent(call);
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(supervisor.services->starts.empty());
    ASSERT_EQ(supervisor.services->continued.size(), 1u);
    // The agent key is taken from the Task call and the task id from the call itself, and both are
    // needed to reach the waiting sub-agent.
    EXPECT_EQ(std::get<0>(supervisor.services->continued[0]), "coder");
    EXPECT_EQ(std::get<1>(supervisor.services->continued[0]), "sub-task-3");
}

// A resume call that lacks what continuing needs is answered, not run, and the run goes on.
TEST_F(AgentCallNodeTest, AResumeCallWithoutTaskOrAnswerIsAnsweredAsFailed) {
    struct Case {
        bool task_id;
        bool user_action;
        std::string missing;
    };
    // In the last case both are absent and only task_id is named, so the task id is checked before
    // the user's answer.
    for (const Case& c : {Case{false, true, "task_id"}, Case{true, false, "user_action"}, Case{false, false, "task_id"}}) {
        NodeWorld world;
        Supervisor& supervisor = world.supervisor;
        CallAgent call = task_call("call-1", "coder");
        call.resume = true;
        if (c.task_id) call.task_id = "sub-task-3";
        if (c.user_action) call.user_action = framework::core::UserAction{};
        supervisor.planned(call.tool_calls);
        auto outcome = supervisor.call_agent(call);
        ASSERT_TRUE(outcome) << outcome.error().text();
        EXPECT_TRUE(std::holds_alternative<agent_call_result::RePlan>(*outcome));
        EXPECT_TRUE(supervisor.services->continued.empty());
        EXPECT_TRUE(supervisor.services->starts.empty());
        auto results = supervisor.history->tool_results();
        ASSERT_EQ(results.size(), 1u);
        // The text names the agent and what the call lacks, for example "cannot resume agent
        // coder: the call has no user_action".
        EXPECT_EQ(results[0].second, failed_text("cannot resume agent coder: the call has no " + c.missing));
    }
}

// The agent id names a known sub-agent, yet with no tool call there is no input to compose and
// nothing to answer. The node goes back to planning and leaves the history empty.
TEST_F(AgentCallNodeTest, ACallWithoutToolCallsPlansAgain) {
    CallAgent call;
    call.agent_id = "coder";
    auto outcome = supervisor.call_agent(call);
    ASSERT_TRUE(outcome) << outcome.error().text();
    EXPECT_TRUE(std::holds_alternative<agent_call_result::RePlan>(*outcome));
    EXPECT_TRUE(supervisor.services->starts.empty());
    EXPECT_TRUE(supervisor.history->entries.empty());
}

TEST_F(AgentCallNodeTest, ASubAgentInterruptIsTheNodesResult) {
    framework::core::Interrupt held;
    held.task_id = "task-coder";
    supervisor.services->scripts["coder"].events = {fe::Interrupt{held}};
    // The call was not passed to planned() first, so the tool calls in the interrupt come from the
    // call handed to the node.
    auto outcome = supervisor.call_agent(task_call("call-1", "coder"));
    ASSERT_TRUE(outcome);
    const auto* interrupt = std::get_if<agent_call_result::Interrupt>(&*outcome);
    ASSERT_NE(interrupt, nullptr);
    EXPECT_EQ(interrupt->value.caused_task_id, "task-coder");
    ASSERT_EQ(interrupt->value.trigger_tool_calls.size(), 1u);
    EXPECT_EQ(interrupt->value.trigger_tool_calls[0].function.name, "Task");
}

TEST(AgentCallNode, MissingServicesFailTheNode) {
    Supervisor supervisor;
    // An empty registry takes the services away. Without them no sub-agent can be looked up, so
    // the node itself fails with an internal error, unlike an unknown agent, which is answered to
    // the model.
    supervisor.context->set_registry(std::make_shared<framework::TypeRegistry>());
    auto outcome = supervisor.call_agent(task_call("call-1", "coder"));
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(std::holds_alternative<ae::InternalError>(outcome.error()));
}

}  // namespace
}  // namespace corvo::agent_v3::supervisor::test
