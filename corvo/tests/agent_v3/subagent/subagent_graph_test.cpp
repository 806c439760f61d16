// The sub-agent graph: its assembly in both layouts, where each router sends each outcome, and
// whole runs on the framework's runner with a scripted planning node, through call_tool to
// finishwork, and through an interrupt, its checkpoint and the resume.

#include "subagent_fixture.hpp"

#include "domain/agent_v3/agents/subagent/graph/agent_graph.hpp"
#include "framework/agent/runner.hpp"
#include "framework/agent/checkpoint/checkpoint_document.hpp"

#include <deque>
#include <functional>

namespace corvo::agent_v3::agents::subagent::testing {
namespace {

using framework::graph::CompiledGraph;
using framework::graph::GraphValue;
using framework::graph::NoValue;

namespace node = agent_v3::node_name;
// Spelled out as text because the name is also stored: a saved run that was interrupted carries it
// as its next node.
constexpr std::string_view resume_node = "__INTERRUPT__";

// Plays back one planning outcome per visit; RePlan forever once the script is done would loop,
// so an exhausted script fails the step.
class ScriptedPlanning final : public PlanningNode {
public:
    using Step = std::function<PlanningResult(AgentExecution&)>;
    // The graph takes ownership of the node, so the script and the counter are shared with the
    // fixture, which can still add steps and read the visits after the graph is built.
    explicit ScriptedPlanning(std::shared_ptr<std::deque<Step>> script, std::shared_ptr<int> visits)
        : script_(std::move(script)), visits_(std::move(visits)) {}
    // Takes the planning node's own name, so the routers reach this one without any change to the
    // graph.
    std::string_view name() const override { return node::subagent_planning; }
    boost::asio::awaitable<framework::graph::Outcome<PlanningResult>> handle(NoValue, framework::graph::SharedRunContext,
                                                                            AgentExecution& execution) const override {
        // Counted before the script is checked, so a visit that fails on an empty script is
        // counted too.
        ++*visits_;
        if (script_->empty()) co_return std::unexpected(AgentError::internal("planning script ran out"));
        // Taken off the queue before it runs, so a step could add further steps without disturbing
        // itself.
        Step step = std::move(script_->front());
        script_->pop_front();
        co_return step(execution);
    }

private:
    std::shared_ptr<std::deque<Step>> script_;
    std::shared_ptr<int> visits_;
};

// The outcome of one routing decision: the name of the chosen node and the encoded value it would
// receive.
struct Routed {
    std::string target;
    GraphValue input;
};

struct GraphFixture : SubAgentFixture {
    std::shared_ptr<std::deque<ScriptedPlanning::Step>> script = std::make_shared<std::deque<ScriptedPlanning::Step>>();
    std::shared_ptr<int> planning_visits = std::make_shared<int>(0);

    // Each call builds a new graph, but all of them share the fixture's script and visit counter,
    // so steps used up through one graph are gone for the next.
    std::shared_ptr<const CompiledGraph> graph(SubAgentLayout layout,
                                               std::shared_ptr<framework::agent::checkpoint::CheckpointStore> store = nullptr) {
        auto built = build_subagent_graph(layout, std::make_unique<ScriptedPlanning>(script, planning_visits), store);
        EXPECT_TRUE(built) << (built ? "" : built.error().text());
        return built ? *built : nullptr;
    }

    // Where the router `name` sends `output` of its source node.
    template <class T>
    Routed route(const CompiledGraph& g, std::string_view name, const T& output, const AgentExecution& execution) {
        auto handle = g.node_by_name(name);
        EXPECT_TRUE(handle) << name;
        const auto* router = g.node(handle->index)->router();
        EXPECT_TRUE(router) << name;
        // The router is given the output in encoded form, so these tests also cover its decoding
        // of each outcome. No node is run.
        auto decision = router->route(context, execution, json::encode(output));
        EXPECT_TRUE(decision) << (decision ? "" : decision.error().text());
        // The decision holds only a branch key. It is mapped to a node index and then to a name,
        // and at() throws if the router picks a key with no branch.
        return Routed{std::string(g.node_name(router->branches.at(decision->key).index)), decision->value};
    }
};

PlanningResult planned_calls(std::vector<framework::ToolCall> calls) {
    return planning_result::CallTool{call_tool_of(std::move(calls))};
}

AgentExecution with_queue(bool queued) {
    auto execution = SubAgentFixture::execution_with();
    // An event without content is enough, because the routing cases differ only in whether the
    // queue is empty.
    if (queued) execution.run_state.message_queue.push_back(framework::core::InputEvent{});
    return execution;
}

// Builds through the public entry point by role, with the real planning node, and looks up the
// routers by name as well as the nodes.
TEST_F(GraphFixture, BothLayoutsRegisterTheFiveNodesUnderTheirStoredNames) {
    for (auto kind : {AgentRole::ui_builder_sub, AgentRole::dev_sub, AgentRole::vond_builder_sub}) {
        auto built = build_agent_graph(kind);
        ASSERT_TRUE(built) << built.error().text();
        for (std::string_view name : {node::subagent_idle, node::subagent_planning, node::subagent_call_tool,
                                      node::subagent_finishwork, resume_node, std::string_view("should_finish"),
                                      std::string_view("planning_router"), std::string_view("resume")})
            EXPECT_TRUE((*built)->node_by_name(name)) << name;
        EXPECT_EQ((*built)->name(), "default");
        // A fresh run enters at idle.
        auto start = (*built)->next((*built)->start().index);
        ASSERT_TRUE(start);
        EXPECT_EQ((*built)->node_name(start->index), node::subagent_idle);
    }
    // A main agent's role has no sub-agent layout, so the lookup comes back empty.
    EXPECT_FALSE(subagent_layout(AgentRole::ui_builder_main));
    auto store = std::make_shared<framework::agent::checkpoint::InMemoryCheckpointStore>();
    auto attached = build_agent_graph(AgentRole::dev_sub, store);
    ASSERT_TRUE(attached);
    // The graph must hand back the very store it was given, not another one.
    EXPECT_EQ((*attached)->checkpoint_provider(), store);
}

// The layouts differ when a message is queued. Conditional sends finishing calls and agent calls
// back to planning, so the run does not end before the message is dealt with; keyed goes to
// call_tool regardless. A plain call such as Read and an interrupt ignore the queue in both.
TEST_F(GraphFixture, PlanningRouterTargetsByLayout) {
    struct Case {
        std::string label;
        PlanningResult outcome;
        bool queued;
        std::string_view conditional;
        std::string_view keyed;
    };
    CallAgent agent_call{false, "search", {}, std::string("t2"), std::nullopt, false};
    const Case cases[] = {
        {"agent_finish with a queued message", planned_calls({tool("agent_finish")}), true, node::subagent_planning,
         node::subagent_call_tool},
        {"finish with a queued message", planned_calls({tool("finish")}), true, node::subagent_planning,
         node::subagent_call_tool},
        {"finish, empty queue", planned_calls({tool("finish")}), false, node::subagent_call_tool, node::subagent_call_tool},
        {"another call with a queued message", planned_calls({tool("Read")}), true, node::subagent_call_tool,
         node::subagent_call_tool},
        {"replan", planning_result::RePlan{}, false, node::subagent_planning, node::subagent_planning},
        {"work complete", planning_result::WorkComplete{bj::parse(R"({"summary":"s"})")}, false,
         node::subagent_finishwork, node::subagent_finishwork},
        {"interrupt", planning_result::Interrupt{Interrupt{}}, true, resume_node, resume_node},
        {"call agent, queued", planning_result::CallAgent{agent_call}, true, node::subagent_planning,
         node::subagent_call_tool},
        {"call agent, empty queue", planning_result::CallAgent{agent_call}, false, node::subagent_call_tool,
         node::subagent_call_tool},
    };
    // One graph per layout serves all the cases; asking a router changes nothing that a later case
    // depends on, and the planning script can stay empty.
    auto conditional = graph(SubAgentLayout::conditional);
    auto keyed = graph(SubAgentLayout::keyed);
    for (const auto& c : cases) {
        auto execution = with_queue(c.queued);
        EXPECT_EQ(route(*conditional, "planning_router", c.outcome, execution).target, c.conditional) << c.label;
        EXPECT_EQ(route(*keyed, "planning_router", c.outcome, execution).target, c.keyed) << c.label;
    }
    // What the targets receive.
    auto execution = with_queue(false);
    // The agent call itself is not passed on: call_tool receives an empty CallTool, with no calls
    // to run.
    EXPECT_EQ(route(*conditional, "planning_router", PlanningResult(planning_result::CallAgent{agent_call}), execution).input,
              json::encode(CallTool{}));
    // The completion value reaches finishwork as it is, without a wrapper.
    EXPECT_EQ(route(*conditional, "planning_router", PlanningResult(planning_result::WorkComplete{bj::parse(R"({"a":1})")}), execution).input,
              bj::parse(R"({"a":1})"));
    // call_tool reads its input as a CallTool in both layouts.
    const bj::value keyed_input =
        route(*keyed, "planning_router", PlanningResult(planning_result::CallAgent{agent_call}), execution).input;
    // Checked by decoding, not by comparing JSON, so the keyed layout may encode its input
    // differently as long as it reads as a CallTool without calls.
    auto decoded = json::from_value<CallTool>(keyed_input);
    ASSERT_TRUE(decoded) << bj::serialize(keyed_input);
    EXPECT_TRUE(decoded->tool_calls.empty());
}

// Only the first call counts. It must be a finishing tool whose arguments are an object or text
// that parses to one; finishwork then gets the arguments alone. Otherwise the run returns to
// planning with a null input.
TEST_F(GraphFixture, ShouldFinishSendsFinishCallsWithObjectArgumentsToFinishwork) {
    using R = ToolCallHandlerResult;
    auto replan = [](std::vector<framework::ToolCall> calls) { return R(tool_call_handler_result::RePlan{call_tool_of(std::move(calls))}); };
    struct Case {
        std::string label;
        R outcome;
        std::string_view target;
        GraphValue input;
    };
    // Near misses matter most here. The text {"summary":"t"} arrives at finishwork as a parsed
    // object, while the array [1], the plain text "done", and a finish that comes after Read all
    // go back to planning.
    const Case cases[] = {
        {"interrupt", R(tool_call_handler_result::Interrupt{Interrupt{}}), resume_node, json::encode(Interrupt{})},
        {"finish with an object", replan({tool("finish", bj::parse(R"({"summary":"ok"})"))}), node::subagent_finishwork,
         bj::parse(R"({"summary":"ok"})")},
        {"agent_finish", replan({tool("agent_finish", bj::parse(R"({"summary":"x"})"))}), node::subagent_finishwork,
         bj::parse(R"({"summary":"x"})")},
        {"Complete", replan({tool("Complete", bj::parse(R"({"conclusion":"c"})"))}), node::subagent_finishwork,
         bj::parse(R"({"conclusion":"c"})")},
        {"finish whose arguments are object text", replan({tool("finish", bj::value(R"({"summary":"t"})"))}),
         node::subagent_finishwork, bj::parse(R"({"summary":"t"})")},
        {"finish with an array", replan({tool("finish", bj::parse("[1]"))}), node::subagent_planning, nullptr},
        {"finish with non-object text", replan({tool("finish", bj::value("done"))}), node::subagent_planning, nullptr},
        {"finish not first", replan({tool("Read"), tool("finish")}), node::subagent_planning, nullptr},
        {"no calls", replan({}), node::subagent_planning, nullptr},
    };
    // Unlike the planning router, this one must give the same target and the same input in both
    // layouts.
    for (auto layout : {SubAgentLayout::conditional, SubAgentLayout::keyed}) {
        auto g = graph(layout);
        for (const auto& c : cases) {
            auto routed = route(*g, "should_finish", c.outcome, with_queue(false));
            EXPECT_EQ(routed.target, c.target) << c.label;
            EXPECT_EQ(routed.input, c.input) << c.label;
        }
    }
}

// A resume that turns out to belong to another agent cannot go on inside this one, so the run is
// ended instead. The target is the same in both layouts; only what finishwork receives differs.
TEST_F(GraphFixture, ResumeRouterEndsAnotherAgentsResumeAtFinishworkWithTheLayoutsPayload) {
    using R = InterruptResult;
    CallAgent other{true, "search", {}, std::string("t2"), std::nullopt, false};
    auto conditional = graph(SubAgentLayout::conditional);
    auto keyed = graph(SubAgentLayout::keyed);
    auto execution = with_queue(false);
    // Holds what the layouts have in common. The payloads for another agent are compared after the
    // loop because they are not the same.
    for (const auto& g : {conditional, keyed}) {
        auto routed = route(*g, "resume", R(interrupt_result::CallTool{call_tool_of({tool("Edit")})}), execution);
        EXPECT_EQ(routed.target, node::subagent_call_tool);
        EXPECT_EQ(routed.input, json::encode(call_tool_of({tool("Edit")})));
        EXPECT_EQ(route(*g, "resume", R(interrupt_result::RePlan{}), execution).target, node::subagent_planning);
        EXPECT_EQ(route(*g, "resume", R(interrupt_result::CallAgent{other}), execution).target, node::subagent_finishwork);
    }
    EXPECT_EQ(route(*conditional, "resume", R(interrupt_result::CallAgent{other}), execution).input,
              bj::parse(R"({"summary":"finish by resume"})"));
    // The keyed layout ends with a null payload where the conditional one supplies a summary.
    EXPECT_TRUE(route(*keyed, "resume", R(interrupt_result::CallAgent{other}), execution).input.is_null());
}

// ---- runs ----

class SourceOf final : public framework::agent::EventSource {
public:
    // Ends at once, so no user input arrives while a run is under way.
    boost::asio::awaitable<std::optional<framework::core::InputEvent>> next() override { co_return std::nullopt; }
};

// Keeps one store for both halves of an interrupt test: the first runner saves into it and the
// test loads the checkpoint back from it.
struct RunFixture : GraphFixture {
    std::shared_ptr<framework::agent::checkpoint::InMemoryCheckpointStore> store =
        std::make_shared<framework::agent::checkpoint::InMemoryCheckpointStore>();
    base::CancellationToken stop;

    static AgentExecution fresh() {
        auto execution = execution_with();
        // A new run has to name its entry point itself; a resumed one gets it from the checkpoint
        // instead.
        execution.graph_state.next_node_name = "__START__";
        execution.graph_state.next_node_input = nullptr;
        return execution;
    }

    // The store goes to the runner directly, while the graphs in these tests are built without
    // one. Successive runners share the context, so the executor's log and the event queue carry
    // over from one run to the next.
    std::unique_ptr<framework::agent::AgentRunner> runner(std::shared_ptr<const CompiledGraph> g, AgentExecution e) {
        return std::make_unique<framework::agent::AgentRunner>(std::move(g), store, std::move(e), context,
                                                                std::make_unique<SourceOf>(), stop);
    }

    // Empties the queue while searching, so other events are lost and a second call finds nothing.
    // An empty result means the run never completed, which is different from completing with a
    // null output.
    std::optional<GraphValue> completed_output() {
        for (auto& e : drain())
            if (auto* done = std::get_if<framework::agent::RunCompletedEvent>(&e)) return done->output;
        return std::nullopt;
    }
};

TEST_F(RunFixture, APlannedToolCallRunsThenAFinishCallEndsTheRunWithItsArguments) {
    for (auto layout : {SubAgentLayout::conditional, SubAgentLayout::keyed}) {
        *planning_visits = 0;
        // The log and the visit counter outlive a round and must be cleared for the second layout.
        // The planning script needs no clearing, since a full run uses up both steps.
        executor->seen.clear();
        script->push_back([](AgentExecution&) { return planned_calls({tool("Read"), tool("Grep")}); });
        script->push_back([](AgentExecution&) {
            return planned_calls({tool("finish", bj::parse(R"({"summary":"all done"})"))});
        });
        auto r = runner(graph(layout), fresh());
        auto ran = run_sync(io, r->run());
        ASSERT_TRUE(ran) << ran.error().text();
        // One visit plans Read and Grep, the other plans finish. A third would mean that finish
        // had not ended the run.
        EXPECT_EQ(*planning_visits, 2);
        // The finishing call goes through the executor like any other tool, and only then does its
        // router send the arguments to finishwork.
        EXPECT_EQ(executor->names(), (std::vector<std::string>{"execute:Read", "execute:Grep", "execute:finish"}));
        EXPECT_EQ(completed_output(), bj::parse(R"({"summary":"all done"})"));
    }
}

TEST_F(RunFixture, AnInterruptSavesTheRunAtTheResumeNodeAndTheApprovedResumeFinishesIt) {
    script->push_back([](AgentExecution&) { return planned_calls({tool("Read"), tool("RunCommand")}); });
    script->push_back([](AgentExecution&) { return planned_calls({tool("Complete", bj::parse(R"({"conclusion":"c"})"))}); });
    // Answers go out in call order: this one completes Read at index 0, and the next makes
    // RunCommand at index 1 ask for confirmation.
    executor->script.push_back(call_tool::ToolExecutionResult(call_tool::ToolExecutionDone{}));
    executor->script.push_back(call_tool::ToolExecutionResult(tool_confirm("coder", tool("RunCommand"))));
    auto g = graph(SubAgentLayout::conditional);

    auto first = runner(g, fresh());
    // An interrupt is not an error: the run returns successfully, and only the status tells it
    // from a completed one.
    ASSERT_TRUE(run_sync(io, first->run()));
    EXPECT_EQ(first->execution().status, framework::agent::ExecutionStatus::Interrupted);
    auto saved = run_sync(io, store->load("task-1"));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->graph_state.next_node_name, "__INTERRUPT__");
    ASSERT_TRUE(saved->interrupt);
    // Both planned calls are kept, not just the one that asked, because the index saved with them
    // says where to go on.
    EXPECT_EQ(saved->interrupt->trigger_tool_calls.size(), 2u);
    // Index 1 is RunCommand, so the resumed run does not execute Read a second time.
    EXPECT_EQ(saved->state.processing_toolcall_index, 1u);
    // Throws away the first run's events, so that completed_output sees only what the resumed run
    // sends.
    drain();

    AgentExecution resumed = framework::agent::checkpoint::restore_execution(*saved);
    // Puts a default UserState in place by hand, so nothing from the first run's user state takes
    // part in the resume.
    resumed.run_state.state = framework::DynData::of(UserState{});
    framework::core::UserAction approve;
    approve.decision = UserActionDecision::Approve;
    // The answer has to be in place before the execution is moved into the runner below.
    resumed.interrupt->answer = approve;
    auto second = runner(g, std::move(resumed));
    auto ran = run_sync(io, second->run());
    ASSERT_TRUE(ran) << ran.error().text();
    // The resumed visit starts at the interrupted call with the decision; then planning finishes.
    EXPECT_EQ(executor->names(), (std::vector<std::string>{"execute:Read", "execute:RunCommand", "execute:RunCommand",
                                                           "execute:Complete"}));
    // Entry 2 is the repeated RunCommand; entries 0 and 1 come from the first run. The executor's
    // script is used up by then, so the approved call simply completes.
    EXPECT_EQ(executor->seen[2].request.user_decision, UserActionDecision::Approve);
    EXPECT_EQ(completed_output(), bj::parse(R"({"conclusion":"c"})"));
}

// The confirmation names "search" while the fixture's agent is "coder". The planning script is
// empty by the time of the resume, so a wrong turn back to planning would fail the run instead of
// passing unnoticed.
TEST_F(RunFixture, AResumeForAnotherAgentEndsTheSubAgentAtFinishwork) {
    script->push_back([](AgentExecution&) { return planned_calls({tool("Task")}); });
    executor->script.push_back(call_tool::ToolExecutionResult(tool_confirm("search", tool("Edit"))));
    for (auto [layout, payload] : {std::pair{SubAgentLayout::conditional, bj::parse(R"({"summary":"finish by resume"})")},
                                   std::pair{SubAgentLayout::keyed, bj::value(nullptr)}}) {
        // The first round uses the step queued before the loop; the second finds the script empty
        // and needs its own.
        if (script->empty()) script->push_back([](AgentExecution&) { return planned_calls({tool("Task")}); });
        executor->script.push_back(call_tool::ToolExecutionResult(tool_confirm("search", tool("Edit"))));
        // Leaves exactly one confirmation per round. In the first round the one queued before the
        // loop and the one just added make two, so one is dropped; in the second there is only the
        // new one.
        if (executor->script.size() > 1) executor->script.pop_front();
        auto g = graph(layout);
        auto first = runner(g, fresh());
        ASSERT_TRUE(run_sync(io, first->run()));
        auto saved = run_sync(io, store->load("task-1"));
        ASSERT_TRUE(saved && saved->interrupt);
        drain();
        AgentExecution resumed = framework::agent::checkpoint::restore_execution(*saved);
        resumed.run_state.state = framework::DynData::of(UserState{});
        // No answer is set on the interrupt this time: the resume is turned away because of whose
        // it is, not because of what the user decided.
        auto second = runner(g, std::move(resumed));
        ASSERT_TRUE(run_sync(io, second->run()));
        // For the keyed layout the expected value is a JSON null held in the optional, so a run
        // that sent no completion event would still fail here.
        EXPECT_EQ(completed_output(), payload);
    }
}

}  // namespace
}  // namespace corvo::agent_v3::agents::subagent::testing
