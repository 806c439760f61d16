// The reason-act agent: starting, resuming from a checkpoint with an answer, and its refusals.

#include "fixtures.hpp"

#include "framework/agent/react_agent.hpp"
#include "framework/graph/builtin_nodes.hpp"

#include <map>

namespace corvo::framework::agent {
namespace {

// Runs small graphs through the reason-act agent and checks the events, errors and task
// registrations they leave, then tests how a run context finds out whether it is the root run and
// how it starts sub-agents. Starting gives back a launch result whose event queue the tests drain;
// a run that stopped at an interrupt is continued by task id from the checkpoint store, with the
// answer handed to the waiting node. The agents a fixture builds share one checkpoint store and
// one task registry, so a resume must follow a start made with the same store.
core::UserAction approve_with(std::string message) {
    core::UserAction action;
    action.decision = core::UserActionDecision::Approve;
    action.message = std::move(message);
    return action;
}

namespace asio = boost::asio;
using graph::GraphValue;
using graph::Outcome;
using graph::StateGraph;
using graph::testing::add_fn;
using graph::testing::run_sync;

// Needs a default value, because a start request without a state runs with State{}, whose value is
// 0.
struct State {
    int value = 0;
};
struct Config {
    std::string mode;
};

using TestAgent = ReactAgent<State, Config>;

// a (reads the run's state and configuration) -> "__INTERRUPT__" -> b
std::shared_ptr<const graph::CompiledGraph> asking_graph() {
    // The first node reports what it saw of the run through the fields of its interrupt, so a test
    // can check state and configuration from the event alone.
    StateGraph g;
    class Ask final : public graph::Handler<GraphValue, Interrupt> {
    public:
        std::string_view name() const override { return "ask"; }
        asio::awaitable<Outcome<Interrupt>> handle(GraphValue, graph::SharedRunContext context,
                                                   AgentExecution& execution) const override {
            Interrupt i;
            // Read from the run's registry, which throws if no session reference was set.
            i.task_id = context->registry()->get_global<SessionRef>().task_id;
            // The configuration is null when the start request had none, so it is tested before
            // use.
            const Config* config = execution.config ? execution.config->get<Config>() : nullptr;
            i.caused_task_id = config ? config->mode : "no config";
            // Gives "plan:7" for mode "plan" and value 7. The state pointer is used unchecked
            // because start refuses a state of another type and supplies a default when none is
            // given.
            i.caused_task_id->append(":" + std::to_string(execution.run_state.state.get<State>()->value));
            co_return i;
        }
    };
    auto a = g.add_node(Ask{});
    // This function runs once the run is resumed, and the answer's message becomes the node's
    // output. An answer without a message, or none at all, gives "unanswered".
    auto pause = g.add_interrupt_node(graph::InterruptHandler<GraphValue>(
        [](graph::SharedRunContext, AgentExecution&, Interrupt i) -> asio::awaitable<Outcome<GraphValue>> {
            co_return GraphValue(i.answer && i.answer->message ? *i.answer->message : "unanswered");
        }));
    auto b = add_fn<GraphValue, GraphValue>(g, "b", [](GraphValue v) -> Outcome<GraphValue> { return v; });
    EXPECT_TRUE(g.add_edge(*a, *pause));
    EXPECT_TRUE(g.add_edge(*pause, *b));
    // Compiling takes over the graph, so g must not be used afterwards.
    return std::make_shared<const graph::CompiledGraph>(std::move(*graph::compile(std::move(g))));
}

struct AgentFixture : ::testing::Test {
    asio::io_context io;
    // Held by the fixture so that a resume finds the checkpoint the start wrote.
    std::shared_ptr<checkpoint::InMemoryCheckpointStore> store = std::make_shared<checkpoint::InMemoryCheckpointStore>();
    std::shared_ptr<core::TaskRegistry> tasks = std::make_shared<core::TaskRegistry>();

    // The default argument is evaluated on each call, so every agent built this way gets a graph
    // of its own. Passing nullptr gives an agent without a graph.
    ReactAgentParts parts(std::shared_ptr<const graph::CompiledGraph> g = asking_graph()) {
        ReactAgentParts p;
        p.name = "tester";
        p.graph = std::move(g);
        p.checkpoints = store;
        p.tasks = tasks;
        return p;
    }

    // Asking ready() first keeps the helper from waiting on a queue that has nothing to give; an
    // empty result from recv ends the loop as well. Events are moved out, so a second call on the
    // same launch sees only later ones.
    std::vector<FrameworkEvent> events_of(LaunchResult& launched) {
        std::vector<FrameworkEvent> out;
        while (launched.events.ready()) {
            auto e = run_sync(io, launched.events.recv());
            if (!e) break;
            out.push_back(std::move(*e));
        }
        return out;
    }
};

TEST_F(AgentFixture, StartSuspendsAtTheInterruptAndResumeWithAnswerFinishes) {
    auto agent = std::make_shared<TestAgent>(parts());
    StartRequest request;
    request.task_id = "task-9";
    request.session = MessageSession("s", "m", "u");
    request.initial_state = State{7};
    request.config = Config{"plan"};
    auto launched = run_sync(io, agent->start(std::move(request)));
    ASSERT_TRUE(launched) << launched.error().text();
    auto first = events_of(**launched);
    ASSERT_EQ(first.size(), 1u);
    const Interrupt& asked = std::get<RunInterruptEvent>(first[0]).interrupt;
    EXPECT_EQ(asked.task_id, "task-9");
    // Shows that both the configuration and the initial state reached the node: mode "plan", a
    // colon, then value 7.
    EXPECT_EQ(asked.caused_task_id, "plan:7");
    // The run released its registration when it ended.
    EXPECT_FALSE(tasks->get_task_control("task-9"));

    // Only the task id and the answer are passed; everything else about the run has to come from
    // its checkpoint.
    auto resumed = run_sync(io, agent->resume_with_answer("task-9", approve_with("yes")));
    ASSERT_TRUE(resumed);
    auto second = events_of(**resumed);
    ASSERT_EQ(second.size(), 1u);
    // The interrupt node turned the answer's message into its output and b passed it on unchanged,
    // so it ends up as the run's output.
    EXPECT_EQ(std::get<RunCompletedEvent>(second[0]).output, GraphValue("yes"));
}

// A run's registry shares the execution's own configuration; a value set by hand is shared as a copy.
TEST_F(AgentFixture, TheRunRegistrySharesTheExecutionsConfiguration) {
    // The two pointers are compared by address after the run and are not dereferenced there. The
    // mode is copied out as a string, so it can be read once the run is over.
    struct Seen {
        const Config* shared = nullptr;
        const Config* own = nullptr;
        std::string value_mode;
    };
    class Look final : public graph::Handler<GraphValue, GraphValue> {
    public:
        // The handler is const and is moved into the graph, so it reports back through a shared
        // object that the test also holds.
        explicit Look(std::shared_ptr<Seen> seen) : seen_(std::move(seen)) {}
        std::string_view name() const override { return "look"; }
        asio::awaitable<Outcome<GraphValue>> handle(GraphValue v, graph::SharedRunContext context,
                                                    AgentExecution& execution) const override {
            seen_->shared = shared_run_config<Config>(*context->registry()).get();
            seen_->own = execution.config->get<Config>();
            seen_->value_mode = context->registry()->get_global<Config>().mode;
            co_return v;
        }

    private:
        std::shared_ptr<Seen> seen_;
    };
    auto seen = std::make_shared<Seen>();
    StateGraph wired;
    EXPECT_TRUE(wired.add_node(Look{seen}));
    auto agent = std::make_shared<TestAgent>(
        parts(std::make_shared<const graph::CompiledGraph>(std::move(*graph::compile(std::move(wired))))));
    StartRequest request;
    request.task_id = "task-config";
    request.config = Config{"plan"};
    auto launched = run_sync(io, agent->start(std::move(request)));
    ASSERT_TRUE(launched);
    (void)events_of(**launched);
    // Checked first because two null pointers would also pass the equality test below.
    ASSERT_NE(seen->own, nullptr);
    EXPECT_EQ(seen->shared, seen->own);
    EXPECT_EQ(seen->value_mode, "plan");

    TypeRegistry by_hand;
    by_hand.set_global(Config{"manual"});
    auto copied = shared_run_config<Config>(by_hand);
    ASSERT_TRUE(copied);
    EXPECT_EQ(copied->mode, "manual");
    // An empty registry gives a null pointer here, where get_global would throw.
    EXPECT_FALSE(shared_run_config<Config>(TypeRegistry{}));

    // A value set nearer than a shared one is the one handed out, never the farther pointer.
    auto run = std::make_shared<TypeRegistry>();
    run->set_global(Config{"run"});
    // The run's registry now holds both forms, the plain value and the shared pointer, and both
    // say "run".
    run->set_global(std::make_shared<const Config>(Config{"run"}));
    auto nearer = TypeRegistry::child_of(run);
    // The child holds only a plain value, while the shared pointer is still reachable through its
    // parent. Looking for a pointer along the whole chain before trying values would wrongly
    // return "run".
    nearer->set_global(Config{"nearer"});
    auto taken = shared_run_config<Config>(*nearer);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->mode, "nearer");
    // A child with nothing of its own falls back to what the parent holds.
    EXPECT_EQ(shared_run_config<Config>(*TypeRegistry::child_of(run))->mode, "run");
}

TEST_F(AgentFixture, AMissingGlobalEndsTheRunWithAnInternalError) {
    // A type local to this test, so no other code can have set it and the lookup is sure to throw.
    struct Unset {};
    class Needs final : public graph::Handler<GraphValue, GraphValue> {
    public:
        std::string_view name() const override { return "needs_unset"; }
        asio::awaitable<Outcome<GraphValue>> handle(GraphValue v, graph::SharedRunContext context,
                                                    AgentExecution&) const override {
            (void)context->registry()->get_global<Unset>();
            co_return v;
        }
    };
    StateGraph wired;
    EXPECT_TRUE(wired.add_node(Needs{}));
    auto agent = std::make_shared<TestAgent>(
        parts(std::make_shared<const graph::CompiledGraph>(std::move(*graph::compile(std::move(wired))))));
    StartRequest request;
    request.task_id = "task-unset";
    auto launched = run_sync(io, agent->start(std::move(request)));
    // The launch itself succeeds; the exception thrown inside the node reaches the caller as the
    // run's single error event.
    ASSERT_TRUE(launched);
    auto events = events_of(**launched);
    ASSERT_EQ(events.size(), 1u);
    const AgentError& error = std::get<RunErrorEvent>(events[0]).error;
    // Only the start and the end of the message are compared, which leaves the spelling of the
    // local type's name open.
    EXPECT_TRUE(error.text().starts_with("Global of type ")) << error.text();
    EXPECT_TRUE(error.text().ends_with(" has not been set")) << error.text();
    // The registration must also be released when a run ends with an error, not just after an
    // interrupt.
    EXPECT_FALSE(tasks->get_task_control("task-unset"));
}

TEST_F(AgentFixture, StartWithoutStateOrConfigUsesTheDefaults) {
    auto agent = std::make_shared<TestAgent>(parts());
    StartRequest request;
    request.task_id = "task-1";
    auto launched = run_sync(io, agent->start(std::move(request)));
    ASSERT_TRUE(launched);
    auto events = events_of(**launched);
    ASSERT_EQ(events.size(), 1u);
    // With neither given, the state is State{} and the configuration stays null, so the node
    // reports "no config" and 0.
    EXPECT_EQ(std::get<RunInterruptEvent>(events[0]).interrupt.caused_task_id, "no config:0");
}

TEST_F(AgentFixture, RefusalsLaunchNothing) {
    auto agent = std::make_shared<TestAgent>(parts());
    StartRequest wrong_state;
    wrong_state.task_id = "t";
    // An int instead of a State: the mismatch is caught before anything is launched and comes back
    // as the error of start.
    wrong_state.initial_state = 42;
    auto refused = run_sync(io, agent->start(std::move(wrong_state)));
    ASSERT_FALSE(refused);
    // The text contains State's full name with its unnamed namespace, so moving or renaming State
    // changes it.
    EXPECT_EQ(refused.error().text(), "Failed to downcast initial_state: Failed to downcast to type "
                                      "corvo::framework::agent::(anonymous namespace)::State");

    StartRequest wrong_config;
    wrong_config.task_id = "t";
    wrong_config.config = std::string("x");
    refused = run_sync(io, agent->start(std::move(wrong_config)));
    ASSERT_FALSE(refused);
    // Searching backwards from position 0 is a prefix test. The rest is left out because the full
    // name of std::string differs between standard libraries.
    EXPECT_EQ(refused.error().text().rfind("Failed to downcast config: Failed to downcast to type ", 0), 0u);

    auto missing = run_sync(io, agent->resume("nobody"));
    ASSERT_FALSE(missing);
    EXPECT_TRUE(std::holds_alternative<core::agent_error::CheckpointError>(missing.error()));
    // A resume that finds no checkpoint must not leave the task registered.
    EXPECT_FALSE(tasks->get_task_control("nobody"));

    // An agent can be built without a graph; the refusal comes only when it is started.
    auto no_graph = std::make_shared<TestAgent>(parts(nullptr));
    StartRequest request;
    request.task_id = "t";
    auto uninitialised = run_sync(io, no_graph->start(std::move(request)));
    ASSERT_FALSE(uninitialised);
    EXPECT_EQ(uninitialised.error().text(), "agent graph not initialized");
}

TEST_F(AgentFixture, StopReachesChildrenEvenWhenAlreadyStopped) {
    auto child = std::make_shared<TestAgent>(parts());
    auto p = parts();
    p.children = {child};
    auto parent = std::make_shared<TestAgent>(std::move(p));
    // Cancelling the token directly marks the parent as stopped without telling its children. The
    // call to stop() must then still pass the stop on, so it may not return early on a cancelled
    // token.
    parent->stop_token().cancel();
    parent->stop();
    EXPECT_TRUE(child->stop_token().is_cancelled());
}

}  // namespace
}  // namespace corvo::framework::agent

namespace corvo::framework::agent {
namespace {

// Keeps created runs apart from the runs that can be looked up: create_run fills created, while
// get_run reads only runs, which tests fill by hand.
class FakeRunStore final : public AgentRunStore {
public:
    asio::awaitable<std::expected<std::string, std::string>> create_run(AgentRunRecord record) override {
        created.push_back(record);
        // The record is added before the id is formed, so the first run created gets 1 + 1,
        // "run-2". The sub-agent test depends on that id.
        co_return "run-" + std::to_string(created.size() + 1);
    }
    asio::awaitable<std::expected<std::optional<AgentRunRecord>, std::string>> get_run(std::string id) override {
        // Counted before the id is examined, so failed and empty lookups count too.
        ++lookups;
        // The id "broken" stands for a failing store, which callers must tell apart from an
        // unknown id, answered with an empty optional.
        if (id == "broken") co_return std::unexpected(std::string("db gone"));
        auto it = runs.find(id);
        if (it == runs.end()) co_return std::optional<AgentRunRecord>{};
        co_return it->second;
    }
    std::vector<AgentRunRecord> created;
    std::map<std::string, AgentRunRecord> runs;
    int lookups = 0;
};

TEST(RunContextTest, RootRunsAndTheirFailures) {
    asio::io_context io;
    auto store = std::make_shared<FakeRunStore>();
    store->runs["top"] = {"top", std::nullopt, "x"};
    // An empty parent id counts as no parent, so this run is a root run just like "top".
    store->runs["empty-parent"] = {"empty-parent", std::string(), "x"};
    store->runs["child"] = {"child", std::string("top"), "x"};
    auto settings = std::make_shared<AgentSettings>();
    settings->run_store = store;
    // Builds a new context for each question, so no answer is remembered from one check to the
    // next. A failed lookup does not compare equal to true or false, so the first three checks
    // also prove success.
    auto root = [&](std::string id, std::shared_ptr<const AgentSettings> s) {
        RunContext context(std::move(id), std::move(s), MessageSession());
        return run_sync(io, context.is_root_agent_run());
    };
    EXPECT_EQ(root("top", settings), true);
    EXPECT_EQ(root("empty-parent", settings), true);
    EXPECT_EQ(root("child", settings), false);
    EXPECT_EQ(root("missing", settings).error().text(), "Agent run not found");
    EXPECT_EQ(root("broken", settings).error().text(), "Failed to get agent run by id: db gone");
    // Null settings are allowed and give an error, the same path as having no run store.
    EXPECT_EQ(root("top", nullptr).error().text(), "Agent run store not available");
}

// Every step of a run asks whether it is the root run several times: the answer is looked up once
// per context, and a lookup that found nothing is made again.
TEST(RunContextTest, ARunsRootnessIsLookedUpOnce) {
    asio::io_context io;
    auto store = std::make_shared<FakeRunStore>();
    store->runs["child"] = {"child", std::string("top"), "x"};
    auto settings = std::make_shared<AgentSettings>();
    settings->run_store = store;
    RunContext child("child", settings, MessageSession());
    // The remembered answer is false here, so "not the root" has to be kept distinct from "not
    // looked up yet".
    for (int i = 0; i < 3; ++i) EXPECT_EQ(run_sync(io, child.is_root_agent_run()), false);
    EXPECT_EQ(store->lookups, 1);

    RunContext late("late", settings, MessageSession());
    EXPECT_EQ(run_sync(io, late.is_root_agent_run()).error().text(), "Agent run not found");
    store->runs["late"] = {"late", std::nullopt, "x"};
    EXPECT_EQ(run_sync(io, late.is_root_agent_run()), true);
    EXPECT_EQ(run_sync(io, late.is_root_agent_run()), true);
    // One lookup for "child", one for "late" that found nothing, and one after its record was
    // added; the last question was answered from memory.
    EXPECT_EQ(store->lookups, 3);
    // A sub-agent's context is a run of its own.
    EXPECT_EQ(run_sync(io, late.child("child")->is_root_agent_run()), false);
    // The new context must not take over the answer true from "late", so it makes the fourth
    // lookup.
    EXPECT_EQ(store->lookups, 4);
}

TEST_F(AgentFixture, CreateAgentRunStartsTheSubAgentUnderANewRun) {
    auto run_store = std::make_shared<FakeRunStore>();
    auto sub = std::make_shared<TestAgent>([&] {
        auto p = parts();
        p.name = "coder";
        p.display_name = "Coder";
        return p;
    }());
    auto settings = std::make_shared<AgentSettings>();
    settings->run_store = run_store;
    // The key is the name a SubAgentCall asks for.
    settings->agents = {{"coder", sub}};
    auto context = std::make_shared<RunContext>("parent-run", settings, MessageSession("s", "m", "u"));
    auto [tx, rx] = FrameworkEventQueue::make(io.get_executor());
    context->set_event_sender(std::move(tx));

    auto unknown = run_sync(io, context->create_agent_run(SubAgentCall{"nobody", 0, std::nullopt}, StartRequest{}));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().text(), "agent nobody not found");
    // The agent is looked up before the run is recorded, so an unknown name leaves no record
    // behind.
    EXPECT_TRUE(run_store->created.empty());

    auto launched = run_sync(io, context->create_agent_run(SubAgentCall{"coder", 3, std::string("fix it")}, StartRequest{}));
    ASSERT_TRUE(launched) << launched.error().text();
    ASSERT_EQ(run_store->created.size(), 1u);
    EXPECT_EQ(run_store->created[0].parent_agent_run_id, "parent-run");
    EXPECT_EQ(run_store->created[0].agent_type, "coder");
    // The id given by the run store becomes the sub-agent's task id, and the checks below find the
    // launch and the call under it.
    EXPECT_EQ((*launched)->task_id, "run-2");
    EXPECT_EQ(context->sub_agent_result("run-2"), *launched);
    // The number 3 and the text come straight from the SubAgentCall; the agent name and run id are
    // filled in around them.
    EXPECT_EQ(context->list_agent_calls(),
              (std::vector<AgentCallInfo>{{3, "coder", "run-2", std::string("fix it")}}));
    // The parent's listener is told of the new run on the parent's own queue, with the display
    // name "Coder" and not the lookup name "coder".
    auto announced = run_sync(io, rx.recv());
    ASSERT_TRUE(announced);
    const auto& created = std::get<AgentRunCreatedEvent>(*announced);
    EXPECT_EQ(created.agent_display_name, "Coder");
    EXPECT_EQ(created.agent_run_id, "run-2");

    context->push_agent_call("other", "t", std::nullopt, 4);
    EXPECT_EQ(context->list_agent_calls().size(), 2u);
    context->clear_agent_calls();
    EXPECT_TRUE(context->list_agent_calls().empty());

    // Events sent after the listener has gone disappear without an error.
    rx = FrameworkEventQueue::Receiver();
    // There is nothing to compare: the test passes if this call returns without throwing.
    context->emit_framework_event(RunInterruptEvent{});
}

}  // namespace
}  // namespace corvo::framework::agent
