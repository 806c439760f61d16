// Sub-agents that really run: a small graph on the framework's runner per sub-agent, started by the
// supervisor's agent-call nodes and read to their end by the sub-agent runner.

#include "agent_v3/supervisor/agent_call_fakes.hpp"

#include "domain/agent_v3/types/run_task_config.hpp"
#include "framework/agent/react_agent.hpp"
#include "framework/agent/checkpoint/checkpoint.hpp"
#include "framework/graph/builtin_nodes.hpp"
#include "framework/graph/compiled_graph.hpp"
#include "framework/graph/state_graph.hpp"

#include <gtest/gtest.h>

namespace corvo::agent_v3::supervisor::test {
namespace {

namespace asio = boost::asio;
using framework::graph::GraphValue;
using SubAgent = framework::agent::ReactAgent<UserState, V2RunTaskConfig>;

// Answers {"summary": "<the run's input>", "thought": "..."} and ends.
class Summarise final : public framework::graph::Handler<GraphValue, GraphValue> {
public:
    std::string_view name() const override { return "summarise"; }
    // The input is joined from the text parts of the first message if that is a human one;
    // otherwise the summary is just "done: ".
    asio::awaitable<Outcome<GraphValue>> handle(GraphValue, SharedRunContext, AgentExecution& execution) const override {
        std::string input;
        if (!execution.initial_messages.empty())
            if (const auto* human = std::get_if<framework::HumanMessage>(&execution.initial_messages[0]))
                for (const auto& part : human->content)
                    if (const auto* text = std::get_if<framework::content_part::Text>(&part)) input += text->value;
        // A value the first test can look for in the supervisor's own run state, to show that the
        // sub-agent's turn count is carried over.
        execution.run_state.turns = 3;
        // The thought is there to be dropped: the test expects only the summary to reach the
        // renderer.
        co_return GraphValue(bj::object{{"summary", "done: " + input}, {"thought", "private"}});
    }
};

// Stops for the user.
class Ask final : public framework::graph::Handler<GraphValue, framework::core::Interrupt> {
public:
    std::string_view name() const override { return "ask"; }
    // Returning an Interrupt as the node's output stops the run instead of finishing it. The
    // question's text has to survive into the Task result, where the batch test looks for it.
    asio::awaitable<Outcome<framework::core::Interrupt>> handle(GraphValue, SharedRunContext,
                                                                AgentExecution& execution) const override {
        framework::core::Interrupt interrupt;
        interrupt.task_id = execution.task_id;
        framework::core::Question question;
        question.message = "Proceed?";
        interrupt.reason = framework::core::interrupt_reason::AskUser{question};
        co_return interrupt;
    }
};

// The graph is one node without edges, so the run ends with what Summarise returns. Each call
// builds a new agent with its own checkpoint store and task registry.
std::shared_ptr<framework::agent::Agent> summarising_agent() {
    framework::graph::StateGraph graph;
    EXPECT_TRUE(graph.add_node(Summarise{}));
    framework::agent::ReactAgentParts parts;
    parts.name = "summariser";
    parts.graph = std::make_shared<const framework::graph::CompiledGraph>(
        std::move(*framework::graph::compile(std::move(graph))));
    parts.checkpoints = std::make_shared<framework::agent::checkpoint::InMemoryCheckpointStore>();
    parts.tasks = std::make_shared<framework::core::TaskRegistry>();
    return std::make_shared<SubAgent>(std::move(parts));
}

std::shared_ptr<framework::agent::Agent> asking_agent() {
    framework::graph::StateGraph graph;
    auto ask = graph.add_node(Ask{});
    // Ask puts out an Interrupt, so its edge has to lead to a node that takes one. The null value
    // is a placeholder, as the tests do not resume the run.
    auto pause = graph.add_interrupt_node(framework::graph::InterruptHandler<GraphValue>(
        [](SharedRunContext, AgentExecution&, framework::core::Interrupt) -> asio::awaitable<Outcome<GraphValue>> {
            co_return GraphValue(nullptr);
        }));
    // Uses the handles that both add calls returned, so the nodes must be added before the edge.
    EXPECT_TRUE(graph.add_edge(*ask, *pause));
    framework::agent::ReactAgentParts parts;
    parts.name = "asker";
    parts.graph = std::make_shared<const framework::graph::CompiledGraph>(
        std::move(*framework::graph::compile(std::move(graph))));
    parts.checkpoints = std::make_shared<framework::agent::checkpoint::InMemoryCheckpointStore>();
    parts.tasks = std::make_shared<framework::core::TaskRegistry>();
    return std::make_shared<SubAgent>(std::move(parts));
}

TEST(SubAgentGraph, ARealSubAgentRunAnswersTheTaskCall) {
    Supervisor supervisor;
    // The same key, "writer", names the instance, its script and the type in the Task call; all
    // three have to agree.
    supervisor.services->instances["writer"] = {"writer_type", "Writer"};
    supervisor.services->scripts["writer"].agent = summarising_agent();
    supervisor.services->mode = std::array<std::uint8_t, 3>{0, 0, 2};
    CallAgent call = task_call("call-1", "writer", "write the notes");
    // The call is recorded as planned before the agent-call node is run on it, as it would be
    // after a planning step.
    supervisor.planned(call.tool_calls);
    auto outcome = supervisor.call_agent(call);
    ASSERT_TRUE(outcome) << outcome.error().text();
    // RePlan hands control back to planning, so the supervisor can read the answer in its next
    // turn.
    EXPECT_TRUE(std::holds_alternative<agent_call_result::RePlan>(*outcome));
    EXPECT_EQ(supervisor.state().last_agent_finish_summary, "done: write the notes");
    // The 3 was set by Summarise in the sub-agent's own run state.
    EXPECT_EQ(supervisor.execution.run_state.turns, 3u);
    ASSERT_EQ(supervisor.services->rendered.size(), 1u);
    // The exact object shows that the "thought" field was removed before rendering.
    EXPECT_EQ(bj::serialize(supervisor.services->rendered[0].second), R"({"summary":"done: write the notes"})");
    const auto results = supervisor.history->tool_results();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].first, "call-1");
}

TEST(SubAgentGraph, ABatchOfRealSubAgentsAnswersEveryCall) {
    Supervisor supervisor;
    supervisor.services->mode = std::array<std::uint8_t, 3>{0, 0, 1};
    supervisor.services->instances["writer"] = {"writer_type", "Writer"};
    supervisor.services->instances["asker"] = {"asker_type", "Asker"};
    supervisor.services->scripts["writer"].agent = summarising_agent();
    supervisor.services->scripts["asker"].agent = asking_agent();
    std::vector<CallAgent> calls{task_call("call-0", "writer", "a"), task_call("call-1", "asker", "b")};
    // One planned list with both calls, in the same order as the CallAgent entries given to the
    // node below.
    supervisor.planned({calls[0].tool_calls[0], calls[1].tool_calls[0]});
    auto outcome = supervisor.call_agents(calls);
    ASSERT_TRUE(outcome) << outcome.error().text();
    const auto results = supervisor.history->tool_results();
    // One answer per call, in the order of the calls: the writer's first, then the asker's.
    ASSERT_EQ(results.size(), 2u);
    EXPECT_NE(results[0].second.find("done: a"), std::string::npos) << results[0].second;
    // Within a batch, a sub-agent that stops for the user does not fail the node. Its call is
    // answered with the kind of interrupt and the question.
    EXPECT_NE(results[1].second.find("interrupted by AskUser"), std::string::npos) << results[1].second;
    EXPECT_NE(results[1].second.find("Proceed?"), std::string::npos) << results[1].second;
    // The asker ended without a summary, so the writer's remains the last one.
    EXPECT_EQ(supervisor.state().last_agent_finish_summary, "done: a");
}

}  // namespace
}  // namespace corvo::agent_v3::supervisor::test
