// The supervisor's real agent-call services under the agent-call node: a fresh sub-agent run
// recorded in the run store and the call list, announced and started with the supervisor's
// artifacts and turns, and failures of the preparation answered to the model.

#include "agent_v3/supervisor/agent_call_services_world.hpp"

#include <gtest/gtest.h>

namespace corvo::agent_v3::supervisor::test {
namespace {

// Follows one call from end to end. The store's id "sub-run-1" goes into the call list and becomes
// the sub-agent's task id; the sub-agent starts with the supervisor's artifacts and turn count,
// and its payload comes back as finish summary and tool result.
TEST(AgentCallServices, AFreshSubAgentRunIsRecordedAnnouncedAndStartedWithTheSupervisorsArtifactsAndTurns) {
    auto seen = std::make_shared<Seen>();
    // Turns shared with the sub-agent (third run-mode value 2).
    Services s({entry({"writer"}, recording_agent(seen))}, std::array<std::uint8_t, 3>{0, 0, 2});
    // The count makes a round trip: the sub-agent starts at 7, Record adds 2, and the supervisor
    // ends at 9.
    s.supervisor.execution.run_state.turns = 7;
    framework::core::Artifact artifact;
    artifact.artifact_id = "a-1";
    artifact.name = "plan.md";
    s.supervisor.execution.run_state.artifacts.push_back(artifact);

    CallAgent call = task_call("call-1", "writer", "write the notes");
    // The arguments are completed before planned() receives the calls, so the planned call and the
    // executed one are the same.
    call.tool_calls[0].function.arguments.edit().as_object()["description"] = "notes";
    call.tool_calls[0].function.arguments.edit().as_object()["response_language"] = "French";
    s.supervisor.planned(call.tool_calls);
    auto outcome = s.supervisor.call_agent(call);
    ASSERT_TRUE(outcome) << outcome.error().text();
    EXPECT_TRUE(std::holds_alternative<agent_call_result::RePlan>(*outcome));

    ASSERT_EQ(s.runs->created.size(), 1u);
    // The run record points to the supervisor's run, "supervisor-run", which is a different id
    // from the task id "supervisor-task" in the sub-agent's configuration.
    EXPECT_EQ(s.runs->created[0].parent_agent_run_id, "supervisor-run");
    EXPECT_EQ(s.runs->created[0].agent_type, "writer");
    const std::vector<AgentCallInfo> calls = s.supervisor.context->list_agent_calls();
    ASSERT_EQ(calls.size(), 1u);
    // The entry holds the key used in the call, the id the store returned and the description from
    // the arguments.
    EXPECT_EQ(calls[0], (AgentCallInfo{0, "writer", "sub-run-1", std::string("notes")}));

    {
        // Record fills Seen under this mutex while the graph runs, so the reads take it too. The
        // block releases it before the supervisor's side is checked.
        std::lock_guard lock(seen->mutex);
        EXPECT_EQ(seen->task_id, "sub-run-1");
        // The input is the prompt, a blank line and the language request made from
        // response_language.
        EXPECT_EQ(seen->input, "write the notes\n\nRespond in French.");
        EXPECT_EQ(seen->artifacts, std::vector<framework::core::Artifact>{artifact});
        EXPECT_EQ(seen->turns, 7u);
        ASSERT_TRUE(seen->state);
        EXPECT_TRUE(seen->state->first_turn);
        // This id comes from the run configuration that entry() prepared, which shows that the
        // configuration reached the sub-agent's registry.
        EXPECT_EQ(seen->config_task_id, "supervisor-task");
        EXPECT_EQ(seen->description, "notes");
    }
    // The sub-agent's count comes back; its summary answers the Task call.
    EXPECT_EQ(s.supervisor.execution.run_state.turns, 9u);
    EXPECT_EQ(s.supervisor.state().last_agent_finish_summary, "did: write the notes\n\nRespond in French.");
    const auto results = s.supervisor.history->tool_results();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].first, "call-1");
    // Looks for the summary inside the result, because the answer to the model may wrap it in
    // other text.
    EXPECT_NE(results[0].second.find("did: write the notes"), std::string::npos) << results[0].second;

    const std::vector<std::string> events = s.supervisor.reported();
    EXPECT_NE(std::find(events.begin(), events.end(), "AgentCall"), events.end());
}

TEST(AgentCallServices, TheAgentCallEventNamesTheSubAgentByItsDisplayNameAndNewRun) {
    auto seen = std::make_shared<Seen>();
    Services s({entry({"writer"}, recording_agent(seen))});
    CallAgent call = task_call("call-1", "writer");
    call.tool_calls[0].function.arguments.edit().as_object()["description"] = "notes";
    s.supervisor.planned(call.tool_calls);
    ASSERT_TRUE(s.supervisor.call_agent(call));
    // The coroutine uses the lambda's captures after its first suspension. The lambda is a
    // temporary that lives until the end of this statement, and run() returns the result within
    // it, so the captures stay valid.
    auto announced = s.supervisor.run([&]() -> asio::awaitable<std::optional<fe::AgentCall>> {
        // Events are taken only while the sink has some ready, so the search ends with an empty
        // optional instead of waiting when no AgentCall was announced.
        while (s.supervisor.sink.ready()) {
            std::optional<FrameworkEvent> event = co_await s.supervisor.sink.recv();
            if (!event) break;
            if (auto* call_event = std::get_if<fe::AgentCall>(&*event)) co_return *call_event;
        }
        co_return std::nullopt;
    }());
    ASSERT_TRUE(announced);
    // The display name comes from the entry's instance, "Writer", and not from the agent's own
    // name, "Writer Agent".
    EXPECT_EQ(announced->agent_display_name, "Writer");
    EXPECT_EQ(announced->agent_run_id, "sub-run-1");
    EXPECT_EQ(announced->description, "notes");
}

// Each failure comes before the start, so it becomes the answer to the Task call and the outcome
// stays RePlan. The model can then choose something else, where an error outcome would end the
// node.
TEST(AgentCallServices, APreparationThatCannotRunIsAnsweredToTheModelAndStartsNothing) {
    struct Case {
        std::string name;
        std::string key;
        bool with_runs;
        std::optional<std::string> store_error;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"unknown key", "ghost", true, std::nullopt, "agent ghost not found"},
        {"no run store", "writer", false, std::nullopt, "Agent run store not available"},
        {"store failure", "writer", true, "disk full", "Failed to create agent run: disk full"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto seen = std::make_shared<Seen>();
        // Without a run store the context's settings lack one, but the RecordingRuns object still
        // exists, so setting its failure below works in every case.
        Services s({entry({"writer"}, recording_agent(seen))}, std::array<std::uint8_t, 3>{0, 0, 1}, c.with_runs);
        s.runs->fail_with = c.store_error;
        CallAgent call = task_call("call-1", c.key);
        s.supervisor.planned(call.tool_calls);
        auto outcome = s.supervisor.call_agent(call);
        ASSERT_TRUE(outcome) << outcome.error().text();
        EXPECT_TRUE(std::holds_alternative<agent_call_result::RePlan>(*outcome));
        const auto results = s.supervisor.history->tool_results();
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0].second, failed_text(c.text));
        // A call is listed only once its run has an id, so a failed creation must leave no record
        // that a restart could rebind to.
        EXPECT_TRUE(s.supervisor.context->list_agent_calls().empty());
        std::lock_guard lock(seen->mutex);
        // An empty task id means that Record never ran, as it writes the id whenever it is
        // reached.
        EXPECT_TRUE(seen->task_id.empty());
    }
}
}  // namespace
}  // namespace corvo::agent_v3::supervisor::test
