// The supervisor's batch of sub-agent calls: preparing and running them on a bounded join set,
// and one answer per call in the supervisor's history.

#include "agent_v3/supervisor/agent_call_fakes.hpp"

#include <gtest/gtest.h>

namespace corvo::agent_v3::supervisor::test {
namespace {

namespace ae = framework::core::agent_error;
namespace ir = framework::core::interrupt_reason;
using Results = std::vector<std::pair<std::string, std::string>>;

// A supervisor that knows the sub-agents "a", "b" and "c"; each completes at once unless a test
// scripts it otherwise, and its answer is recorded as the Task call's result. The model's turn is
// one assistant message, written with its results once all have come, or one message per call,
// whose result is written at once.
struct Batch {
    Supervisor supervisor;
    std::vector<CallAgent> calls;

    explicit Batch(std::vector<std::string> keys, bool one_message_per_call = false) {
        std::vector<framework::ToolCall> planned;
        for (std::size_t i = 0; i < keys.size(); ++i) {
            calls.push_back(task_call("call-" + std::to_string(i), keys[i]));
            planned.push_back(calls.back().tool_calls[0]);
        }
        for (const char* key : {"a", "b", "c"}) {
            supervisor.services->instances[key] = {std::string(key) + "_type", key};
            supervisor.services->scripts[key].events = {completed(bj::object{{"summary", key}})};
        }
        supervisor.settings.concurrent_task_timeout_secs = 30;
        supervisor.services->mode = std::array<std::uint8_t, 3>{0, 0, 1};
        if (!one_message_per_call) {
            supervisor.planned(std::move(planned));
            return;
        }
        for (framework::ToolCall& call : planned) supervisor.planned({std::move(call)});
    }

    Outcome<framework::graph::NoValue> run() { return supervisor.call_agents(calls); }
};

TEST(ParallelAgentCall, AStalledSubAgentTimesOutAndTheOtherIsUnaffected) {
    Batch batch({"a", "b"});
    batch.supervisor.settings.concurrent_task_timeout_secs = 1;
    Script stalled;
    stalled.stall = true;
    batch.supervisor.services->scripts["b"] = stalled;
    auto outcome = batch.run();
    ASSERT_TRUE(outcome) << outcome.error().text();
    // The two answers complete the model's turn, so it is written with both results in call order.
    const Results results = batch.supervisor.history->tool_results();
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].first, "call-0");
    EXPECT_NE(results[0].second.find("<toolcall_result status=\"done\">"), std::string::npos) << results[0].second;
    EXPECT_EQ(results[1], (std::pair<std::string, std::string>{"call-1", failed_text("task execution timed out")}));
}

TEST(ParallelAgentCall, AnUnknownSubAgentIsAnsweredAndTheOthersRun) {
    Batch batch({"a", "nobody", "c"});
    auto outcome = batch.run();
    ASSERT_TRUE(outcome) << outcome.error().text();
    std::vector<std::string> started;
    for (const auto& start : batch.supervisor.services->starts) started.push_back(start.agent_id);
    std::sort(started.begin(), started.end());
    EXPECT_EQ(started, (std::vector<std::string>{"a", "c"}));
    // The missing sub-agent's call is answered when it is prepared and again with the batch's
    // failures; every write reaches the history as it is.
    const Results results = batch.supervisor.history->tool_results();
    std::map<std::string, std::vector<std::string>> by_call;
    for (const auto& [id, text] : results) by_call[id].push_back(text);
    ASSERT_EQ(by_call["call-1"].size(), 2u);
    for (const std::string& text : by_call["call-1"])
        EXPECT_NE(text.find("agent nobody not found"), std::string::npos) << text;
    EXPECT_EQ(by_call["call-0"].size(), 1u);
    EXPECT_EQ(by_call["call-2"].size(), 1u);
    EXPECT_EQ(batch.supervisor.services->checkpoint_saves, 1);
}

TEST(ParallelAgentCall, FailuresAreWrittenInBatchOrderWhateverOrderTheyArriveIn) {
    Batch batch({"a", "b", "c"}, true);
    // Sub-agent a fails last, c first.
    const std::pair<const char*, int> delays[] = {{"a", 300}, {"b", 150}, {"c", 0}};
    for (auto [key, ms] : delays) {
        auto& script = batch.supervisor.services->scripts[key];
        script.events = {fe::ErrorOccurred{AgentError(ae::ExceedTurnsLimit{}), 0}};
        script.delay = std::chrono::milliseconds(ms);
    }
    auto outcome = batch.run();
    ASSERT_TRUE(outcome) << outcome.error().text();
    const std::string text = failed_text("task error: " + AgentError(ae::ExceedTurnsLimit{}).text());
    EXPECT_EQ(batch.supervisor.history->tool_results(),
              (Results{{"call-0", text}, {"call-1", text}, {"call-2", text}}));
}

TEST(ParallelAgentCall, SerialSubAgentsArePreparedOneAtATime) {
    for (bool serial : {false, true}) {
        Batch batch({"a", "b"});
        batch.supervisor.settings.serial_sub_agents = serial;
        for (const char* key : {"a", "b"})
            batch.supervisor.services->scripts[key].start_time = std::chrono::milliseconds(100);
        ASSERT_TRUE(batch.run());
        EXPECT_EQ(batch.supervisor.services->most_preparing, serial ? 1 : 2) << serial;
    }
}

TEST(ParallelAgentCall, ARestartedRunRebindsTheRecordsOfTheBatch) {
    for (bool retrying : {false, true}) {
        Batch batch({"a", "b"});
        batch.supervisor.context->push_agent_call("b", "recorded-b", std::nullopt, 1);
        batch.supervisor.execution.run_state.is_retrying = retrying;
        ASSERT_TRUE(batch.run());
        EXPECT_EQ(batch.supervisor.services->starts.size(), retrying ? 1u : 2u);
        ASSERT_EQ(batch.supervisor.services->resumed.size(), retrying ? 1u : 0u);
        if (retrying) {
            EXPECT_EQ(batch.supervisor.services->resumed[0].task_id, "recorded-b");
            EXPECT_EQ(batch.supervisor.services->starts[0].agent_id, "a");
        }
    }
}

TEST(ParallelAgentCall, AFailingHistoryWriteFailsTheNode) {
    Batch batch({"a", "b"}, true);
    batch.supervisor.services->scripts["a"].throw_on_start = true;
    batch.supervisor.history->fail_with = "disk full";
    auto outcome = batch.run();
    ASSERT_FALSE(outcome);
    EXPECT_NE(outcome.error().text().find("disk full"), std::string::npos) << outcome.error().text();
}

// ---- every call gets an answer ----

// A sub-agent that stops for the user inside a batch cannot be held: its call is answered with the
// reason and the question, so the model's turn is complete and the question is seen.
TEST(ParallelAgentCall, AnInterruptedSubAgentIsAnsweredWithTheReasonAndQuestion) {
    Batch batch({"a", "b"});
    framework::core::Interrupt held;
    held.task_id = "task-b";
    framework::core::Question question;
    question.message = "Which branch?";
    held.reason = ir::AskUser{question};
    batch.supervisor.services->scripts["b"].events = {fe::Interrupt{held}};
    auto outcome = batch.run();
    ASSERT_TRUE(outcome) << outcome.error().text();
    const Results results = batch.supervisor.history->tool_results();
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[1].first, "call-1");
    EXPECT_EQ(results[1].second, failed_text("sub agent interrupted by AskUser: a parallel agent call does not wait for "
                                             "the user, the sub agent run ended\nquestion: Which branch?"));
}

TEST(ParallelAgentCall, ACrashInsideATaskAnswersItsCall) {
    Batch batch({"a", "b"});
    batch.supervisor.services->scripts["b"].throw_on_start = true;
    auto outcome = batch.run();
    ASSERT_TRUE(outcome) << outcome.error().text();
    const Results results = batch.supervisor.history->tool_results();
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[1], (std::pair<std::string, std::string>{
                              "call-1", failed_text("join error: task 1 panicked with message \"boom\"")}));
}

// A batch call without a tool call has nothing to answer: it is logged and the batch goes on.
TEST(ParallelAgentCall, ACallWithoutToolCallsIsSkippedAndTheOthersRun) {
    Batch batch({"a", "b"});
    batch.calls[1].tool_calls.clear();
    batch.calls[0].agent_id = "a";
    batch.calls[1].agent_id = "b";
    batch.supervisor.settings.default_sub_agent_route = false;
    auto outcome = batch.run();
    ASSERT_TRUE(outcome) << outcome.error().text();
    ASSERT_EQ(batch.supervisor.services->starts.size(), 1u);
    EXPECT_EQ(batch.supervisor.services->starts[0].agent_id, "a");
}

// What the batch's runs write into their copies of the run state comes back in batch order.
TEST(ParallelAgentCall, TheRunsArtifactsSummaryAndFinishFlagReachTheSupervisor) {
    Batch batch({"a", "DocumentTask", "c"});
    batch.supervisor.services->instances["DocumentTask"] = {"document_type", "Documents"};
    framework::core::Artifact before;
    before.artifact_id = "before";
    batch.supervisor.execution.run_state.artifacts.push_back(before);
    const std::pair<const char*, int> delays[] = {{"a", 0}, {"DocumentTask", 100}, {"c", 200}};
    for (auto [key, ms] : delays) {
        framework::core::Artifact artifact;
        artifact.artifact_id = key;
        auto done = completed(bj::object{{"summary", std::string("summary of ") + key}});
        done.artifacts.push_back(artifact);
        batch.supervisor.services->scripts[key].events = {done};
        batch.supervisor.services->scripts[key].delay = std::chrono::milliseconds(200 - ms);  // c finishes first
    }
    auto outcome = batch.run();
    ASSERT_TRUE(outcome) << outcome.error().text();
    std::vector<std::string> ids;
    for (const auto& artifact : batch.supervisor.execution.run_state.artifacts) ids.push_back(artifact.artifact_id);
    EXPECT_EQ(ids, (std::vector<std::string>{"before", "a", "DocumentTask", "c"}));
    EXPECT_EQ(batch.supervisor.state().last_agent_finish_summary, "summary of c");
    EXPECT_TRUE(batch.supervisor.state().should_finished);
}

}  // namespace
}  // namespace corvo::agent_v3::supervisor::test
