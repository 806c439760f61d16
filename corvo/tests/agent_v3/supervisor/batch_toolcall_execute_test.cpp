// The batch of plain tool calls over the real tool-call execution: the execution context comes
// from the run's provider, each call runs through toolcall_execute on its own RunState copy, and a
// call whose tool fails is recorded failed by the execution itself.

#include "supervisor_fakes.hpp"

#include "agent_v3/toolcall_fakes.hpp"

#include "domain/agent_v3/agents/subagent/call_tool/tool_call_handler.hpp"
#include "domain/agent_v3/agents/supervisor/parallel_tool_call/parallel_tool_call_handler.hpp"
#include "domain/agent_v3/service/toolcall/toolcall_execute.hpp"

#include "corvo/base/deadline.hpp"

#include <boost/json/serialize.hpp>

#include <map>

namespace corvo::agent_v3::supervisor::testing {
namespace {

namespace bj = boost::json;
using framework::core::UserActionDecision;

// Two tools get one scripted answer each and the provider counts how often it is asked, so the
// test separates what happens once per batch (fetching the context) from what happens once per
// call (running the tool and writing its answer to the history).
TEST(SupervisorBatchExecution, RunsEveryCallThroughTheToolCallExecutionOfTheRun) {
    boost::asio::io_context io;
    agent_v3::test::Agent world;
    world.tool("Read").answers.push_back(agent_v3::test::success_of(bj::object{{"content", "a"}}, "file a"));
    world.tool("Grep").answers.push_back(agent_v3::test::success_of(bj::object{{"matches", 2}}, "two matches"));
    // The provider lambda is copied into the registry, so the count lives behind a shared pointer:
    // the stored copy increments the same integer that the test reads after the run.
    auto provided = std::make_shared<int>(0);
    auto registry = test_registry();
    // The type is spelled out because the registry holds values by type; a bare lambda would be
    // registered under its own closure type and not as the provider. The lambda refers to `world`,
    // which is declared before the registry and therefore outlives it.
    registry->set_global<agents::subagent::call_tool::ExecutionContextProvider>(
        [&world, provided](const fa::RunContext&, const ToolCallStore&)
            -> std::expected<std::shared_ptr<const ToolcallExecutionContext>, AgentError> {
            ++*provided;
            return world.context();
        });
    auto context = test_context(registry);

    fa::AgentExecution execution;
    execution.run_state = world.run_state;
    // Each entry carries one tool call, so this is a batch of two entries and not one entry with
    // two calls.
    std::vector<CallTool> calls(2);
    calls[0].tool_calls.push_back(agent_v3::test::call_of("c1", "Read", bj::object{{"file_path", "a"}}));
    calls[0].generation = "reading";
    calls[1].tool_calls.push_back(agent_v3::test::call_of("c2", "Grep", bj::object{{"pattern", "x"}}));

    ParallelToolCallHandler node(registry_batch_runner());
    auto done = run_on(io, node.handle(calls, context, execution));
    ASSERT_TRUE(done) << done.error().text();
    EXPECT_EQ(*provided, 1);  // one execution context per batch
    EXPECT_EQ(world.tools["Read"]->arguments.size(), 1u);
    EXPECT_EQ(world.tools["Grep"]->arguments.size(), 1u);
    std::vector<std::string> answered;
    // The history can hold other kinds of message, so only tool messages count as answers.
    for (const auto& message : world.services->history)
        if (const auto* tool = std::get_if<framework::ToolMessage>(&message)) answered.push_back(tool->toolcall.id);
    // Sorting leaves the order in which the two calls finish out of the check: it asks only that
    // c1 and c2 were each answered exactly once.
    std::sort(answered.begin(), answered.end());
    EXPECT_EQ(answered, (std::vector<std::string>{"c1", "c2"}));
}

// Every held call of a batch waits for its own decision: both are answered only once both wait,
// each answer reaches its own call (the approved one runs, the declined one is skipped with its
// note), and the call beside them runs meanwhile.
TEST(SupervisorBatchExecution, EachHeldCallWaitsForItsOwnDecision) {
    boost::asio::io_context io;
    agent_v3::test::Agent world;
    world.tool("Read").answers.push_back(agent_v3::test::success_of(bj::object{{"content", "a"}}, "file a"));
    // One answer is enough for two run_command calls, because the declined one must end before it
    // reaches the tool.
    world.tool("run_command").answers.push_back(agent_v3::test::success_of(bj::object{{"ran", true}}, "ran"));
    run_policy::ManualConfirmInfo held;
    held.need_manual_confirm = true;
    // This single policy entry has to hold both run_command calls, since the test requires two of
    // them to wait.
    world.services->policy.push_back(held);
    std::map<std::string, std::string> waiting;  // call id -> record id
    // The hook plays the user. It ignores every view except a run_command call entering
    // PendingConfirmation, then notes which record belongs to which model call, because decisions
    // are matched by record id while the test thinks in c1 and c3.
    world.services->on_view = [&](const framework::core::ToolcallUpdateEvent& view) {
        const auto* phase = std::get_if<ToolCallPhase>(&view.state);
        if (!phase || *phase != ToolCallPhase::PendingConfirmation || view.name != "run_command") return;
        waiting[view.model_toolcall_id] = view.id;
        // Nothing is decided while only one call waits. If c1 reports first, the map holds one
        // entry and the hook returns; when c3 reports, it holds two and both are decided. A batch
        // that held its calls one after another would never get past the first wait. The rejection
        // of c3 is sent before the approval of c1, so the outcome depends on the record ids and
        // not on the order of the calls.
        if (waiting.size() < 2) return;
        (void)world.task.match_user_decision(waiting.at("c3"), agent_v3::test::decision(UserActionDecision::Reject));
        (void)world.task.match_user_decision(waiting.at("c1"), agent_v3::test::decision(UserActionDecision::Approve));
    };
    auto registry = test_registry();
    registry->set_global<agents::subagent::call_tool::ExecutionContextProvider>(
        [&world](const fa::RunContext&, const ToolCallStore&)
            -> std::expected<std::shared_ptr<const ToolcallExecutionContext>, AgentError> { return world.context(); });
    auto context = test_context(registry);

    fa::AgentExecution execution;
    execution.run_state = world.run_state;
    std::vector<CallTool> calls(3);
    calls[0].tool_calls.push_back(agent_v3::test::call_of("c1", "run_command", bj::object{{"command", "make"}}));
    calls[1].tool_calls.push_back(agent_v3::test::call_of("c2", "Read", bj::object{{"file_path", "a"}}));
    calls[2].tool_calls.push_back(agent_v3::test::call_of("c3", "run_command", bj::object{{"command", "rm -rf x"}}));

    ParallelToolCallHandler node(registry_batch_runner());
    auto done = run_on(io, node.handle(calls, context, execution));
    ASSERT_TRUE(done) << done.error().text();
    ASSERT_EQ(waiting.size(), 2u);
    // One recorded run whose arguments are those of c1 shows both halves at once: the approved
    // command ran, and the declined one never reached the tool.
    ASSERT_EQ(world.tools["run_command"]->arguments.size(), 1u);
    EXPECT_EQ(bj::serialize(world.tools["run_command"]->arguments[0]), R"({"command":"make"})");
    EXPECT_EQ(world.tools["Read"]->arguments.size(), 1u);
    EXPECT_EQ(world.task.waiting_decisions(), 0u);
    std::map<std::string, std::string> answers;
    for (const auto& message : world.services->history)
        if (const auto* tool = std::get_if<framework::ToolMessage>(&message))
            answers[tool->toolcall.id] = agent_v3::test::message_content(message);
    // Answers are keyed by call id, so three entries mean that each call was answered, including
    // the declined c3, whose answer is the skip note instead of tool output.
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_NE(answers["c1"].find("ran"), std::string::npos) << answers["c1"];
    EXPECT_NE(answers["c2"].find("file a"), std::string::npos) << answers["c2"];
    EXPECT_NE(answers["c3"].find(skipped_toolcall_note("run_command")), std::string::npos) << answers["c3"];
}

// A batch given up while its held call waits (the turn stopped) ends that wait: the call never
// runs and no decision is left waiting on the task.
TEST(SupervisorBatchExecution, AStoppedBatchEndsTheWaitOfItsHeldCall) {
    boost::asio::io_context io;
    agent_v3::test::Agent world;
    world.tool("Read").answers.push_back(agent_v3::test::success_of(bj::object{{"content", "a"}}, "file a"));
    world.tool("run_command").answers.push_back(agent_v3::test::success_of(bj::object{{"ran", true}}, "ran"));
    run_policy::ManualConfirmInfo held;
    held.need_manual_confirm = true;
    world.services->policy.push_back(held);
    auto registry = test_registry();
    registry->set_global<agents::subagent::call_tool::ExecutionContextProvider>(
        [&world](const fa::RunContext&, const ToolCallStore&)
            -> std::expected<std::shared_ptr<const ToolcallExecutionContext>, AgentError> { return world.context(); });
    auto context = test_context(registry);

    fa::AgentExecution execution;
    execution.run_state = world.run_state;
    std::vector<CallTool> calls(2);
    calls[0].tool_calls.push_back(agent_v3::test::call_of("c1", "run_command", bj::object{{"command", "make"}}));
    calls[1].tool_calls.push_back(agent_v3::test::call_of("c2", "Read", bj::object{{"file_path", "a"}}));

    ParallelToolCallHandler node(registry_batch_runner());
    // No view hook is set here, so nobody decides c1 and the batch cannot finish by itself. The
    // 300 ms limit is what ends it, and the empty result below is that limit being reached.
    auto done = run_on(io, base::within(std::chrono::milliseconds(300), node.handle(calls, context, execution)));
    EXPECT_FALSE(done);
    // The tool has an answer ready, so a call that slipped past the wait would have run and left
    // its arguments here.
    EXPECT_TRUE(world.tools["run_command"]->arguments.empty());
    EXPECT_EQ(world.task.waiting_decisions(), 0u);
}

// The context is built without a provider in its registry, so both calls fail for the same reason.
// The node must then return an error of its own instead of a success with failed answers.
TEST(SupervisorBatchExecution, WithoutAnExecutionContextEveryCallFailsAndTheNodeReportsIt) {
    boost::asio::io_context io;
    auto context = test_context();
    fa::AgentExecution execution;
    // There is no fake agent to copy a run state from in this test, so the supervisor's user state
    // is put in by hand.
    execution.run_state.state = framework::DynData::of(UserState{});
    std::vector<CallTool> calls(2);
    calls[0].tool_calls.push_back(call("Read"));
    calls[1].tool_calls.push_back(call("Grep"));
    ParallelToolCallHandler node(registry_batch_runner());
    auto done = run_on(io, node.handle(calls, context, execution));
    ASSERT_FALSE(done);
    // The expected text comes from an error built the same way, so the comparison includes
    // whatever wording the error type adds and shows that the node passes the message on without
    // wrapping it.
    EXPECT_EQ(done.error().text(), AgentError::internal("tool call execution context not available").text());
}

}  // namespace
}  // namespace corvo::agent_v3::supervisor::testing
