// The batch of plain tool calls over the real tool-call execution: the execution context comes
// from the run's provider, each call runs through toolcall_execute on its own RunState copy, and a
// call whose tool fails is recorded failed by the execution itself.

#include "supervisor_fakes.hpp"

#include "agent_v3/toolcall_fakes.hpp"

#include "domain/agent_v3/agents/subagent/call_tool/tool_call_handler.hpp"
#include "domain/agent_v3/agents/supervisor/parallel_tool_call/parallel_tool_call_handler.hpp"
#include "domain/agent_v3/service/toolcall/toolcall_execute.hpp"

#include <map>

namespace corvo::agent_v3::supervisor::testing {
namespace {

namespace bj = boost::json;

TEST(SupervisorBatchExecution, RunsEveryCallThroughTheToolCallExecutionOfTheRun) {
    boost::asio::io_context io;
    agent_v3::test::Agent world;
    world.tool("Read").answers.push_back(agent_v3::test::success_of(bj::object{{"content", "a"}}, "file a"));
    world.tool("Grep").answers.push_back(agent_v3::test::success_of(bj::object{{"matches", 2}}, "two matches"));
    auto provided = std::make_shared<int>(0);
    auto registry = test_registry();
    registry->set_global<agents::subagent::call_tool::ExecutionContextProvider>(
        [&world, provided](const fa::RunContext&, const ToolCallStore&)
            -> std::expected<std::shared_ptr<const ToolcallExecutionContext>, AgentError> {
            ++*provided;
            return world.context();
        });
    auto context = test_context(registry);

    fa::AgentExecution execution;
    execution.run_state = world.run_state;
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
    for (const auto& message : world.services->history)
        if (const auto* tool = std::get_if<framework::ToolMessage>(&message)) answered.push_back(tool->toolcall.id);
    std::sort(answered.begin(), answered.end());
    EXPECT_EQ(answered, (std::vector<std::string>{"c1", "c2"}));
}

// A batch does not wait for the user: the call the policy holds is skipped at once with its note
// while the other runs, and no decision is left waiting on the task.
TEST(SupervisorBatchExecution, AHeldCallIsSkippedAtOnceAndTheOtherRuns) {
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
    calls[0].tool_calls.push_back(agent_v3::test::call_of("c1", "run_command", bj::object{{"command", "rm -rf x"}}));
    calls[1].tool_calls.push_back(agent_v3::test::call_of("c2", "Read", bj::object{{"file_path", "a"}}));

    ParallelToolCallHandler node(registry_batch_runner());
    auto done = run_on(io, node.handle(calls, context, execution));
    ASSERT_TRUE(done) << done.error().text();
    EXPECT_TRUE(world.tools["run_command"]->arguments.empty());
    EXPECT_EQ(world.tools["Read"]->arguments.size(), 1u);
    EXPECT_EQ(world.task.waiting_decisions(), 0u);
    std::map<std::string, std::string> answers;
    for (const auto& message : world.services->history)
        if (const auto* tool = std::get_if<framework::ToolMessage>(&message))
            answers[tool->toolcall.id] = agent_v3::test::message_content(message);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_NE(answers["c1"].find(skipped_toolcall_note("run_command")), std::string::npos) << answers["c1"];
    EXPECT_NE(answers["c2"].find("file a"), std::string::npos) << answers["c2"];
}

TEST(SupervisorBatchExecution, WithoutAnExecutionContextEveryCallFailsAndTheNodeReportsIt) {
    boost::asio::io_context io;
    auto context = test_context();
    fa::AgentExecution execution;
    execution.run_state.state = framework::DynData::of(UserState{});
    std::vector<CallTool> calls(2);
    calls[0].tool_calls.push_back(call("Read"));
    calls[1].tool_calls.push_back(call("Grep"));
    ParallelToolCallHandler node(registry_batch_runner());
    auto done = run_on(io, node.handle(calls, context, execution));
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().text(), AgentError::internal("tool call execution context not available").text());
}

}  // namespace
}  // namespace corvo::agent_v3::supervisor::testing
