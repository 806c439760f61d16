// The runner: step order, checkpoints, error routing, interrupts with resume, cancellation and
// inbound events.

#include "fixtures.hpp"

#include "framework/agent/join_set.hpp"
#include "framework/agent/runner.hpp"
#include "framework/graph/builtin_nodes.hpp"
#include "framework/graph/route_builder.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace corvo::framework::agent {
namespace {

// Drives compiled graphs step by step on an io_context and checks the steps taken, the checkpoints
// saved, the events sent and the execution state left behind. Runners built in one test share a
// recording store, a run context and a stop token, so a second runner can go on from what the
// first one stored. Nodes append their names to a common step list, and the store appends a
// "last>next" label for a save before it is known whether the save succeeds. Events are collected
// after the run by draining a queue. The later tests check cancelling an execution, merging its
// queued messages, and a join set that limits how many jobs run at once.
core::UserAction runner_approve_with(std::string message) {
    core::UserAction action;
    action.decision = core::UserActionDecision::Approve;
    action.message = std::move(message);
    return action;
}

namespace asio = boost::asio;
using graph::GraphValue;
using graph::NodeHandle;
using graph::Outcome;
using graph::StateGraph;
using graph::testing::add_fn;
using graph::testing::run_sync;

// Records what was saved; fails saves whose next node is `fail_next` when set; the first save
// after `gate` is set waits for the gate's timer to expire or be cancelled.
class RecordingStore final : public checkpoint::CheckpointStore {
public:
    asio::awaitable<std::expected<checkpoint::CheckPoint, core::CheckpointError>> load(std::string key) override {
        // Loads go straight to the inner store, so they give back only what was really written,
        // not what `saves` lists.
        auto loaded = co_await inner.load(std::move(key));
        co_return loaded;
    }
    asio::awaitable<std::expected<void, core::CheckpointError>> save(checkpoint::CheckPoint cp) override {
        // The label is taken before the gate and the failure check, so `saves` lists attempts in
        // the order they began, including one that later fails.
        saves.push_back(cp.graph_state.last_node_name + ">" + cp.graph_state.next_node_name);
        // The exchange clears `gate`, so just one save is held, while `held` keeps the timer alive
        // across the wait. With as_tuple a cancelled wait comes back as an error code instead of
        // an exception, so cancelling the timer releases the save rather than breaking it.
        if (auto held = std::exchange(gate, nullptr))
            co_await held->async_wait(asio::as_tuple(asio::use_awaitable));
        // A refused save returns before the inner store is touched, so the checkpoint stored
        // earlier under that key stays as it was.
        if (fail_next && cp.graph_state.next_node_name == *fail_next)
            co_return std::unexpected(core::CheckpointError(core::checkpoint_error::IOError{"disk full"}));
        auto saved = co_await inner.save(std::move(cp));
        co_return saved;
    }

    checkpoint::InMemoryCheckpointStore inner;
    std::vector<std::string> saves;
    // Compared with the checkpoint's next node, not its last: "__INTERRUPT__" fails the save made
    // in front of the interrupt node.
    std::optional<std::string> fail_next;
    // Shared with the test, which may keep its own pointer and cancel the timer from inside a
    // node.
    std::shared_ptr<asio::steady_timer> gate;
};

// Captures what reaches the error node.
class RecordingErrorHook final : public graph::ErrorHook {
public:
    explicit RecordingErrorHook(std::vector<std::string>& seen, bool fail = false) : seen_(seen), fail_(fail) {}
    asio::awaitable<Outcome<void>> run(graph::SharedRunContext, AgentExecution&, AgentError error) const override {
        // Recorded before the hook can fail, so the error that led here is seen even when `fail_`
        // is set.
        seen_.push_back(error.text());
        if (fail_) co_return std::unexpected(AgentError::internal("hook failed"));
        co_return Outcome<void>{};
    }

private:
    // Refers to the test's own vector, which has to outlive the graph that owns the hook. The
    // reference also lets the const `run` append to it.
    std::vector<std::string>& seen_;
    bool fail_;
};

// Lets whoever holds the queue's sender, such as a node of the graph itself, push events into a
// run in progress.
class QueueSource final : public EventSource {
public:
    explicit QueueSource(base::AsyncQueue<InputEvent>::Receiver receiver) : receiver_(std::move(receiver)) {}
    asio::awaitable<std::optional<InputEvent>> next() override {
        auto item = co_await receiver_.recv();
        co_return item;
    }

private:
    base::AsyncQueue<InputEvent>::Receiver receiver_;
};

struct RunFixture : ::testing::Test {
    // Declared first and so destroyed last: the event queue, and any timer a test leaves in the
    // store, are bound to its executor.
    asio::io_context io;
    // One store for all runners of a test. A test reads `saves` for the order of writes and
    // `inner` for the state that ended up stored.
    std::shared_ptr<RecordingStore> store = std::make_shared<RecordingStore>();
    std::shared_ptr<RunContext> context =
        std::make_shared<RunContext>("run-1", nullptr, MessageSession("s1", "m1", "u1"));
    FrameworkEventQueue::Receiver events;
    // Runners take a copy. Cancelling another copy still reaches the run, which the stop token
    // test depends on.
    base::CancellationToken stop;
    std::vector<std::string> steps;

    RunFixture() {
        auto [tx, rx] = FrameworkEventQueue::make(io.get_executor());
        // The sending end goes to the run context and the receiving end stays here, so whatever a
        // run reports through its context can be drained afterwards.
        context->set_event_sender(std::move(tx));
        events = std::move(rx);
    }

    // A node that records its name and returns `f(input)`.
    NodeHandle node(StateGraph& g, std::string name, std::function<Outcome<GraphValue>(GraphValue)> f) {
        // The lambda keeps `this`, so the fixture has to outlive each graph built with it.
        auto handle = add_fn<GraphValue, GraphValue>(g, name, [this, name, f](GraphValue v) {
            // Pushed before `f` runs, so a node that fails still appears in `steps`.
            steps.push_back(name);
            return f(std::move(v));
        });
        EXPECT_TRUE(handle);
        return *handle;
    }

    static AgentExecution fresh(GraphValue input) {
        AgentExecution execution;
        execution.task_id = "task-1";
        execution.session = MessageSession("s1", "m1", "u1");
        // A new run stands in front of "__START__", which hands the input on to the first node.
        // That is why the first label saved is "__START__>a" when the graph begins at a.
        execution.graph_state.next_node_name = "__START__";
        execution.graph_state.next_node_input = std::move(input);
        return execution;
    }

    std::unique_ptr<AgentRunner> runner(std::shared_ptr<const graph::CompiledGraph> g, AgentExecution execution,
                                        std::unique_ptr<EventSource> inbound = nullptr) {
        // The store, context and stop token are copied in, so they stay usable for a second
        // runner, while the graph pointer, execution and inbound source are moved.
        return std::make_unique<AgentRunner>(std::move(g), store, std::move(execution), context, std::move(inbound), stop);
    }

    std::vector<FrameworkEvent> drain() {
        std::vector<FrameworkEvent> out;
        // Receives only while something is ready. The context may still hold the sender, so a
        // plain receive on an empty queue could wait for an event that is not coming.
        while (events.ready() && !events.closed()) {
            auto e = run_sync(io, events.recv());
            if (!e) break;
            out.push_back(std::move(*e));
        }
        return out;
    }
};

// Takes the graph by value because compiling consumes it: nodes, edges, hooks and marks have to be
// added before. The shared const result can serve several runners.
std::shared_ptr<const graph::CompiledGraph> compiled(StateGraph g) {
    auto c = graph::compile(std::move(g));
    EXPECT_TRUE(c) << (c ? "" : c.error().text());
    return std::make_shared<const graph::CompiledGraph>(std::move(*c));
}

TEST_F(RunFixture, TwoNodeRunStepsInOrderAndSavesAfterEveryStep) {
    StateGraph g;
    auto a = node(g, "a", [](GraphValue v) -> Outcome<GraphValue> { return GraphValue(v.as_int64() + 1); });
    auto b = node(g, "b", [](GraphValue v) -> Outcome<GraphValue> { return GraphValue(v.as_int64() * 10); });
    ASSERT_TRUE(g.add_edge(a, b));
    // The input 1 becomes 1 + 1 = 2 in a, then 2 * 10 = 20 in b, so the output also proves the
    // order of the two nodes.
    auto r = runner(compiled(std::move(g)), fresh(GraphValue(1)));

    ASSERT_TRUE(run_sync(io, r->run()));
    EXPECT_EQ(steps, (std::vector<std::string>{"a", "b"}));
    // The last label comes twice: b's own checkpoint, and one more save at the end of the run with
    // the graph still standing between b and "__END__".
    EXPECT_EQ(store->saves, (std::vector<std::string>{"__START__>a", "a>b", "b>__END__", "b>__END__"}));
    auto events_seen = drain();
    // Saving a checkpoint sends no event; the completion is the only one.
    ASSERT_EQ(events_seen.size(), 1u);
    const auto& done = std::get<RunCompletedEvent>(events_seen[0]);
    EXPECT_EQ(done.output, GraphValue(20));
    EXPECT_EQ(done.agent_run_id, "run-1");

    // The saved checkpoint carries the execution's ids and where the graph stands.
    auto saved = run_sync(io, store->inner.load("task-1"));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->session_id, "s1");
    EXPECT_EQ(saved->user_message_id, "u1");
    EXPECT_EQ(saved->graph_state.last_node_name, "b");
    EXPECT_EQ(saved->graph_state.next_node_input, GraphValue(20));
}

TEST_F(RunFixture, StepsGoOnWhileACheckpointIsWrittenAndOnlyTheNewestWaitingOneFollows) {
    // The 30 seconds are only an upper bound, since c is meant to cancel the wait. If the runner
    // waited for each write before its next step, a's checkpoint would be written once the timer
    // expired, and the check that "a>b" is absent would fail.
    auto gate = std::make_shared<asio::steady_timer>(io, std::chrono::seconds(30));
    store->gate = gate;
    StateGraph g;
    auto a = node(g, "a", [](GraphValue v) -> Outcome<GraphValue> { return v; });
    auto b = node(g, "b", [](GraphValue v) -> Outcome<GraphValue> { return v; });
    // The first write ends only once c runs: a's checkpoint, then b's, wait meanwhile.
    auto c = node(g, "c", [gate](GraphValue v) -> Outcome<GraphValue> {
        // Ends the held wait early, so the first write finishes only after a, b and c have all
        // been started.
        gate->cancel();
        return GraphValue(v.as_int64() + 1);
    });
    ASSERT_TRUE(g.add_edge(a, b));
    ASSERT_TRUE(g.add_edge(b, c));
    auto r = runner(compiled(std::move(g)), fresh(GraphValue(1)));

    ASSERT_TRUE(run_sync(io, r->run()));
    EXPECT_EQ(steps, (std::vector<std::string>{"a", "b", "c"}));
    // The count is bounded rather than fixed: the test leaves open whether b's checkpoint is
    // written or is itself replaced by c's.
    ASSERT_GE(store->saves.size(), 2u);
    EXPECT_EQ(store->saves.front(), "__START__>a");
    EXPECT_EQ(store->saves.back(), "c>__END__");
    // a's was replaced by b's before it was written.
    EXPECT_EQ(std::count(store->saves.begin(), store->saves.end(), "a>b"), 0);
    // Writing each state would give five labels: "__START__>a", "a>b", "b>c", "c>__END__" and
    // "c>__END__" again. Fewer than five means at least one was skipped.
    EXPECT_LT(store->saves.size(), 5u);
    // The run ended with its last state stored.
    auto saved = run_sync(io, store->inner.load("task-1"));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->graph_state.last_node_name, "c");
    // Only c changes the value, 1 + 1 = 2, so the stored input has to come from c's step and not
    // from an earlier checkpoint.
    EXPECT_EQ(saved->graph_state.next_node_input, GraphValue(2));
}

// A router's step only decides where the run goes, from what the checkpoint before it holds: it is
// not written, and a run resumed from that checkpoint decides the same again.
TEST_F(RunFixture, ARoutersStepIsNotWrittenAndTheResumedRunDecidesAgain) {
    StateGraph g;
    auto a = node(g, "a", [](GraphValue v) -> Outcome<GraphValue> { return GraphValue(v.as_int64() + 1); });
    auto big = node(g, "big", [](GraphValue v) -> Outcome<GraphValue> { return GraphValue(v.as_int64() * 10); });
    auto small = node(g, "small", [](GraphValue v) -> Outcome<GraphValue> { return v; });
    graph::RouteBuilder<GraphValue> pick(g, "pick");
    // An empty optional means the route does not apply, and the default, small, is taken. With
    // input 1, a returns 2, and 2 > 1 sends the run to big.
    pick.set_source(a).set_default(small).add_route(
        [](const AgentExecution&, const GraphValue& v) -> std::optional<GraphValue> {
            return v.as_int64() > 1 ? std::optional<GraphValue>(v) : std::nullopt;
        },
        big);
    ASSERT_TRUE(std::move(pick).add_router());
    auto graph = compiled(std::move(g));

    // The runner is a temporary, but it lives until the end of the full expression and so through
    // the whole of run_sync.
    ASSERT_TRUE(run_sync(io, runner(graph, fresh(GraphValue(1)))->run()));
    EXPECT_EQ(steps, (std::vector<std::string>{"a", "big"}));
    EXPECT_EQ(std::count(store->saves.begin(), store->saves.end(), "pick>big"), 0);
    EXPECT_EQ(store->saves.front(), "__START__>a");
    EXPECT_EQ(store->saves.back(), "big>__END__");

    // Resumed where a's checkpoint stands.
    steps.clear();
    AgentExecution resumed = fresh(GraphValue(2));
    // The fields are the last node, the next node and its input. With pick as the next node, the
    // router has to decide again from the value 2, and a must not run a second time.
    resumed.graph_state = GraphState{"a", "pick", GraphValue(2)};
    ASSERT_TRUE(run_sync(io, runner(graph, std::move(resumed))->run()));
    // Neither a, which had already run, nor small, the default, appears: the router made the same
    // choice as in the first run.
    EXPECT_EQ(steps, (std::vector<std::string>{"big"}));
    auto saved = run_sync(io, store->inner.load("task-1"));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->graph_state.next_node_input, GraphValue(20));
}

// In a graph that marks the node a round starts at, the round's checkpoint is written once, before
// that node runs again, not after each of its nodes: a run that stops in a round finds the state
// its last round ended with. The run's first checkpoint and its last are written all the same.
TEST_F(RunFixture, AMarkedNodeHasEachRoundsCheckpointWrittenOnceBeforeIt) {
    StateGraph g;
    auto entry = node(g, "entry", [](GraphValue v) -> Outcome<GraphValue> { return v; });
    auto plan = node(g, "plan", [](GraphValue v) -> Outcome<GraphValue> { return GraphValue(v.as_int64() + 1); });
    // Captured by reference in the work node, so it has to stay alive until the run below is over.
    std::vector<std::string> written_when_round_2_worked;
    auto work = node(g, "work", [this, &written_when_round_2_worked](GraphValue v) -> Outcome<GraphValue> {
        // plan adds 1 in each round, starting from 0, so the value 2 identifies the second round.
        // The copy shows what had been saved by the time that round reached work.
        if (v.as_int64() == 2) written_when_round_2_worked = store->saves;
        return v;
    });
    auto done = node(g, "done", [](GraphValue v) -> Outcome<GraphValue> { return v; });
    ASSERT_TRUE(g.add_edge(entry, plan));
    ASSERT_TRUE(g.add_edge(plan, work));
    graph::RouteBuilder<GraphValue> again(g, "again");
    again.set_source(work).set_default(done).add_route(
        [](const AgentExecution&, const GraphValue& v) -> std::optional<GraphValue> {
            // The values leaving work are 1, 2 and 3. The first two go back to plan; 3 takes the
            // default route to done, which gives three rounds.
            return v.as_int64() < 3 ? std::optional<GraphValue>(v) : std::nullopt;
        },
        plan);
    ASSERT_TRUE(std::move(again).add_router());
    // Marks the graph before it is compiled, because `compiled` takes it over.
    g.write_checkpoints_before(plan);

    ASSERT_TRUE(run_sync(io, runner(compiled(std::move(g)), fresh(GraphValue(0)))->run()));
    EXPECT_EQ(steps, (std::vector<std::string>{"entry", "plan", "work", "plan", "work", "plan", "work", "done"}));
    EXPECT_EQ(store->saves.front(), "__START__>entry");
    EXPECT_EQ(std::count(store->saves.begin(), store->saves.end(), "plan>work"), 0);
    // Two writes for three rounds: plan is entered again only after rounds 1 and 2, and round 3
    // leaves for done. The label names the router because the router's own step is not written, so
    // the saved state is still the one work ended with.
    EXPECT_EQ(std::count(store->saves.begin(), store->saves.end(), "work>again"), 2);
    EXPECT_EQ(store->saves.back(), "done>__END__");
    // Round 2 worked with round 1's end stored.
    ASSERT_FALSE(written_when_round_2_worked.empty());
    EXPECT_EQ(written_when_round_2_worked.back(), "work>again");
    auto saved = run_sync(io, store->inner.load("task-1"));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->graph_state.last_node_name, "done");
    EXPECT_EQ(saved->graph_state.next_node_name, "__END__");
}

TEST_F(RunFixture, FailedNodeIsRoutedToTheErrorNodeWithoutACheckpoint) {
    std::vector<std::string> seen;
    StateGraph g;
    // With `fail` set the error node fails as well, which gives the run two errors in a row.
    g.set_error_hook(std::make_unique<RecordingErrorHook>(seen, /*fail=*/true));
    auto a = node(g, "a", [](GraphValue) -> Outcome<GraphValue> { return std::unexpected(AgentError::internal("boom")); });
    auto b = node(g, "b", [](GraphValue v) -> Outcome<GraphValue> { return v; });
    ASSERT_TRUE(g.add_edge(a, b));
    auto r = runner(compiled(std::move(g)), fresh(nullptr));

    // A failed node does not make run() itself fail. The errors are found in the events and in the
    // run state instead.
    ASSERT_TRUE(run_sync(io, r->run()));
    EXPECT_EQ(steps, (std::vector<std::string>{"a"}));
    EXPECT_EQ(seen, (std::vector<std::string>{"boom"}));
    // Only the checkpoint in front of a exists: neither the failed step nor the error node adds
    // one, so what is stored still has a as the next node.
    EXPECT_EQ(store->saves, (std::vector<std::string>{"__START__>a"}));
    // The error node's own failure is stored and reported, not routed again.
    auto all = drain();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(std::get<RunErrorEvent>(all[0]).error.text(), "boom");
    EXPECT_EQ(std::get<RunErrorEvent>(all[1]).error.text(), "hook failed");
    // The run state holds one error, and the later one wins: "hook failed" has taken the place of
    // "boom".
    ASSERT_TRUE(r->execution().run_state.error);
    EXPECT_EQ(r->execution().run_state.error->text(), "hook failed");
}

// a -> "__INTERRUPT__" -> b; the interrupt node hands on the answer's message.
struct InterruptGraph {
    std::shared_ptr<const graph::CompiledGraph> graph;
};

InterruptGraph interrupt_graph(RunFixture& f) {
    StateGraph g;
    // Returns an Interrupt instead of a plain value, which is what the interrupt node behind it
    // takes as input. The lambdas hold the fixture by reference, so it has to outlive the graph.
    auto a = add_fn<GraphValue, Interrupt>(g, "a", [&f](GraphValue) -> Outcome<Interrupt> {
        f.steps.push_back("a");
        Interrupt i;
        i.task_id = "task-1";
        return i;
    });
    using Resume = graph::InterruptHandler<GraphValue>;
    auto pause = g.add_interrupt_node(Resume([&f](graph::SharedRunContext, AgentExecution&, Interrupt i)
                                                 -> asio::awaitable<Outcome<GraphValue>> {
        // Recorded by hand, since this node is not made through the fixture's `node` helper.
        f.steps.push_back("__INTERRUPT__");
        // The fallback text makes a lost answer visible as a wrong final output, instead of
        // reading an empty optional.
        co_return GraphValue(i.answer && i.answer->message ? *i.answer->message : "no answer");
    }));
    auto b = f.node(g, "b", [](GraphValue v) -> Outcome<GraphValue> { return v; });
    EXPECT_TRUE(g.add_edge(*a, *pause));
    EXPECT_TRUE(g.add_edge(*pause, b));
    return {compiled(std::move(g))};
}

TEST_F(RunFixture, InterruptSuspendsAfterSavingAndResumesWithTheUserAction) {
    auto g = interrupt_graph(*this);
    auto first = runner(g.graph, fresh(nullptr));
    ASSERT_TRUE(run_sync(io, first->run()));
    // The run stops in front of the interrupt node: its handler runs only in the resumed run.
    EXPECT_EQ(steps, (std::vector<std::string>{"a"}));
    EXPECT_EQ(first->execution().status, ExecutionStatus::Interrupted);
    EXPECT_EQ(store->saves.back(), "a>__INTERRUPT__");
    auto suspended = drain();
    ASSERT_EQ(suspended.size(), 1u);
    EXPECT_EQ(std::get<RunInterruptEvent>(suspended[0]).interrupt.task_id, "task-1");

    auto saved = run_sync(io, store->inner.load("task-1"));
    ASSERT_TRUE(saved && saved->interrupt);
    EXPECT_FALSE(saved->interrupt->answer);
    // The encoded interrupt is stored as the next node's input, besides the separate `interrupt`
    // field, and neither holds an answer yet.
    EXPECT_EQ(saved->graph_state.next_node_input, json::encode(*saved->interrupt));
    AgentExecution resumed = checkpoint::restore_execution(*saved);
    EXPECT_EQ(resumed.graph_state.last_node_name, "a");
    // Only the `interrupt` field gets the answer; the stored input still encodes the unanswered
    // one. The final output "go on" shows that the handler is given the answered interrupt.
    resumed.interrupt->answer = runner_approve_with("go on");

    auto second = runner(g.graph, std::move(resumed));
    ASSERT_TRUE(run_sync(io, second->run()));
    // `steps` was not cleared between the runs, so the single "a" shows that the resumed run did
    // not repeat it.
    EXPECT_EQ(steps, (std::vector<std::string>{"a", "__INTERRUPT__", "b"}));
    auto finished = drain();
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_EQ(std::get<RunCompletedEvent>(finished[0]).output, GraphValue("go on"));
    EXPECT_EQ(store->saves.back(), "b>__END__");
}

TEST_F(RunFixture, AnInterruptsCheckpointLandsAfterAnEarlierOneStillBeingWritten) {
    // Nothing cancels this timer: it expires by itself after 20 ms, which gives the run time to
    // reach the interrupt while the first write is still held.
    auto gate = std::make_shared<asio::steady_timer>(io, std::chrono::milliseconds(20));
    store->gate = gate;
    auto g = interrupt_graph(*this);
    auto r = runner(g.graph, fresh(nullptr));
    ASSERT_TRUE(run_sync(io, r->run()));
    EXPECT_EQ(r->execution().status, ExecutionStatus::Interrupted);
    // Order matters because both writes use the key "task-1". If the held one landed last, it
    // would overwrite the interrupt, and the run could not be resumed from it.
    EXPECT_EQ(store->saves, (std::vector<std::string>{"__START__>a", "a>__INTERRUPT__"}));
    auto saved = run_sync(io, store->inner.load("task-1"));
    ASSERT_TRUE(saved);
    EXPECT_TRUE(saved->interrupt);
    EXPECT_EQ(saved->graph_state.next_node_name, "__INTERRUPT__");
}

TEST_F(RunFixture, FailedInterruptSaveLeavesTheRunLive) {
    auto g = interrupt_graph(*this);
    // The first save, "__START__>a", has a as its next node and still succeeds; only the one that
    // would suspend the run fails.
    store->fail_next = "__INTERRUPT__";
    auto r = runner(g.graph, fresh(nullptr));
    ASSERT_TRUE(run_sync(io, r->run()));
    EXPECT_NE(r->execution().status, ExecutionStatus::Interrupted);
    // Without a stored checkpoint there is nothing to resume from, so the interrupt is not left on
    // the execution either.
    EXPECT_FALSE(r->execution().interrupt);
    // cancel() accepts only pending or running executions, so its success proves that the run is
    // still live.
    EXPECT_TRUE(r->execution().cancel());
    auto all = drain();
    // The single event is the error: no interrupt event goes out for a suspension that was not
    // stored.
    ASSERT_EQ(all.size(), 1u);
    const AgentError& error = std::get<RunErrorEvent>(all[0]).error;
    EXPECT_EQ(std::get<core::agent_error::CheckpointError>(error).value,
              core::CheckpointError(core::checkpoint_error::IOError{"disk full"}));
}

// A node that waits for an hour unless cancelled.
class SlowHandler final : public graph::Handler<GraphValue, GraphValue> {
public:
    std::string_view name() const override { return "slow"; }
    asio::awaitable<Outcome<GraphValue>> handle(GraphValue v, graph::SharedRunContext, AgentExecution&) const override {
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
        // Without as_tuple a cancelled wait throws, so the handler ends here and the value is not
        // returned.
        co_await timer.async_wait(asio::use_awaitable);
        co_return v;
    }
};

TEST_F(RunFixture, StopTokenEndsARunningHandlerAndTheErrorNodeStillRuns) {
    std::vector<std::string> seen;
    StateGraph g;
    g.set_error_hook(std::make_unique<RecordingErrorHook>(seen));
    ASSERT_TRUE(g.add_node(SlowHandler{}));
    auto r = runner(compiled(std::move(g)), fresh(nullptr));
    asio::post(io, [token = stop] { token.cancel(); });

    ASSERT_TRUE(run_sync(io, r->run()));
    EXPECT_EQ(r->execution().status, ExecutionStatus::Canceled);
    // The error node runs although the stop token has fired, and it sees the cancellation as an
    // ordinary error text.
    EXPECT_EQ(seen, (std::vector<std::string>{"agent task canceled"}));
    auto all = drain();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<core::agent_error::TaskCanceled>(std::get<RunErrorEvent>(all[0]).error));
}

// A cancellation of the wait on the run (its owner's) reaches the handler it is running; the task's
// stop token did not fire, so the run is not marked cancelled.
TEST_F(RunFixture, CancellingTheWaitOnTheRunEndsARunningHandler) {
    StateGraph g;
    ASSERT_TRUE(g.add_node(SlowHandler{}));
    auto r = runner(compiled(std::move(g)), fresh(nullptr));
    asio::cancellation_signal owner;
    bool ended = false;
    // The slot is bound to the completion handler, so co_spawn passes what `owner` emits on to the
    // run's coroutine. The handler ignores the result and notes only that the run is over.
    asio::co_spawn(io, r->run(),
                   asio::bind_cancellation_slot(owner.slot(), [&ended](std::exception_ptr, auto&&...) { ended = true; }));
    // The nested post puts the signal behind work already queued, so the run can get going first.
    // A coroutine started by co_spawn reacts by default only to terminal cancellation, hence that
    // type.
    asio::post(io, [&] { asio::post(io, [&] { owner.emit(asio::cancellation_type::terminal); }); });

    // Bounded well below the handler's hour: if the signal were lost, the loop would return after
    // 60 seconds with `ended` still false instead of hanging the test.
    io.run_for(std::chrono::seconds(60));
    EXPECT_TRUE(ended);
    EXPECT_NE(r->execution().status, ExecutionStatus::Canceled);
}

TEST_F(RunFixture, InboundEventsAreServedOrQueuedWhileAStepRuns) {
    auto [tx, rx] = base::AsyncQueue<InputEvent>::make(io.get_executor());
    StateGraph g;
    auto a = add_fn<GraphValue, GraphValue>(g, "a", [](GraphValue v) -> Outcome<GraphValue> { return v; });
    // b sends two events to its own task, then yields.
    class Sender final : public graph::Handler<GraphValue, GraphValue> {
    public:
        explicit Sender(base::AsyncQueue<InputEvent>::Sender tx) : tx_(std::move(tx)) {}
        std::string_view name() const override { return "b"; }
        asio::awaitable<Outcome<GraphValue>> handle(GraphValue v, graph::SharedRunContext, AgentExecution&) const override {
            // Asks for a checkpoint while b is still running, so the state saved is the one from
            // before b: a second "a>b".
            tx_.try_send(InputEvent{"task-1", TaskMessage(task_message::SaveCheckpoint{})});
            tx_.try_send(InputEvent{"task-1", TaskMessage(task_message::SystemReminderInfo{"remember"})});
            // The short wait suspends b and lets the runner read both events before the step ends.
            asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
            co_await timer.async_wait(asio::use_awaitable);
            co_return v;
        }

    private:
        base::AsyncQueue<InputEvent>::Sender tx_;
    };
    // The node gets a copy of the sender; the test's own `tx` lives on beside it until the test
    // ends.
    auto b = g.add_node(Sender(tx));
    ASSERT_TRUE(g.add_edge(*a, *b));
    auto r = runner(compiled(std::move(g)), fresh(nullptr), std::make_unique<QueueSource>(std::move(rx)));

    ASSERT_TRUE(run_sync(io, r->run()));
    // The requested checkpoint was saved while b ran, before b's own one.
    EXPECT_EQ(store->saves, (std::vector<std::string>{"__START__>a", "a>b", "a>b", "b>__END__", "b>__END__"}));
    const auto& queue = r->execution().run_state.message_queue;
    // Only the reminder stays queued. The checkpoint request was served at once and leaves nothing
    // behind.
    ASSERT_EQ(queue.size(), 1u);
    EXPECT_EQ(std::get<task_message::SystemReminderInfo>(queue[0].payload).message, "remember");
}

TEST(ExecutionTest, CancelOnlyLiveExecutions) {
    for (auto status : {ExecutionStatus::Pending, ExecutionStatus::Running}) {
        AgentExecution e;
        e.status = status;
        EXPECT_TRUE(e.cancel());
        EXPECT_EQ(e.status, ExecutionStatus::Canceled);
    }
    // An interrupted execution counts as done here, so it cannot be cancelled either. A refusal
    // names the status and leaves it unchanged.
    for (auto status : {ExecutionStatus::Completed, ExecutionStatus::Failed, ExecutionStatus::Interrupted,
                        ExecutionStatus::Canceled}) {
        AgentExecution e;
        e.status = status;
        auto refused = e.cancel();
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "can not cancel done task by status: " + std::string(status_name(status)));
        EXPECT_EQ(e.status, status);
    }
}

TEST(ExecutionTest, MessageQueueMergesQueriesInPlaceAndDropsWithdrawnOnes) {
    auto query = [](std::string id, std::string text) {
        MessageQueueEntry entry;
        entry.user_message_id = std::move(id);
        entry.message_contents = {ContentPart(content_part::Text{std::move(text)})};
        return InputEvent{"t", TaskMessage(task_message::NewQuery{std::move(entry)})};
    };
    AgentExecution e;
    // Query "a" is withdrawn by the later DelQuery. The second "b" replaces the first one's text
    // but keeps its place ahead of "x". The checkpoint request adds nothing to the merged input.
    e.run_state.message_queue = {query("a", "first a"), query("b", "first b"), query("x", "x"),
                                 InputEvent{"t", TaskMessage(task_message::DelQuery{"a"})},
                                 InputEvent{"t", TaskMessage(task_message::SaveCheckpoint{})},
                                 InputEvent{"t", TaskMessage(task_message::SystemReminderInfo{"r1"})},
                                 query("b", "second b"), query("gone", "never")};
    // The withdrawal comes after its query, so "gone" is dropped although it was the last query
    // queued.
    e.run_state.message_queue.push_back(InputEvent{"t", TaskMessage(task_message::DelQuery{"gone"})});
    MergedInput merged = e.take_message_queue();
    EXPECT_TRUE(e.run_state.message_queue.empty());
    std::vector<std::string> texts;
    for (const auto& part : merged.contents) texts.push_back(std::get<content_part::Text>(part).value);
    // The two surviving queries are joined with a "\n" part between them, and the reminder is kept
    // apart from the contents.
    EXPECT_EQ(texts, (std::vector<std::string>{"second b", "\n", "x"}));
    EXPECT_EQ(merged.reminders, (std::vector<std::string>{"r1"}));

    // A queue without queries or reminders merges to empty input, with no stray separator.
    e.run_state.message_queue = {InputEvent{"t", TaskMessage(task_message::SaveCheckpoint{})}};
    merged = e.take_message_queue();
    EXPECT_TRUE(merged.contents.empty());
    EXPECT_TRUE(merged.reminders.empty());
}


}  // namespace
}  // namespace corvo::framework::agent

namespace corvo::framework::agent {
namespace {

// `started` gets the value and how many jobs run beside it.
asio::awaitable<std::expected<int, AgentError>> job_after(std::chrono::milliseconds delay, int value,
                                                           std::vector<int>* started) {
    // Static, so it is shared by all jobs of all tests in the process. Each job has to give its
    // count back, or later tests would start above 0.
    static int running = 0;
    started->push_back(value);
    // The increment comes after the read, so the number stored is how many other jobs were
    // running: 0 means the job started alone.
    started->push_back(running++);
    // A destructor does the decrement so that it also happens when the job fails or is ended by a
    // timeout while waiting, not only on a normal return.
    struct Leave {
        ~Leave() { --running; }
    } leave;
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(asio::use_awaitable);
    // A negative value is the way a test asks for a job that ends with an error.
    if (value < 0) co_return std::unexpected(AgentError::internal("negative"));
    co_return value;
}

// Every outcome of the set's jobs, in the order they end.
asio::awaitable<std::vector<JobOutcome<int>>> all_outcomes(BoundedJoinSet<int>& set) {
    // The loop below ends on the empty optional, which join_next gives once no job is left to
    // report.
    std::vector<JobOutcome<int>> outcomes;
    while (std::optional<JobOutcome<int>> next = co_await set.join_next()) outcomes.push_back(std::move(*next));
    co_return outcomes;
}

asio::awaitable<std::vector<JobOutcome<int>>> run_batch(BoundedJoinSet<int>& set, std::vector<int>* started) {
    // An asio coroutine does not run until it is launched, so creating the job here records
    // nothing; `started` changes only once the set runs it.
    co_await set.spawn(job_after(std::chrono::milliseconds(5), 1, started), "slow");
    // Only one permit: the second job starts after the first has ended.
    co_await set.spawn(job_after(std::chrono::milliseconds(0), -1, started), "failing");
    // The job would take an hour, so the 1 ms limit is what ends it.
    co_await set.spawn(job_after(std::chrono::hours(1), 3, started), "stuck", std::chrono::milliseconds(1));
    co_return co_await all_outcomes(set);
}

TEST(JoinSetTest, LimitsConcurrencyAndReportsValuesErrorsAndTimeouts) {
    asio::io_context io;
    BoundedJoinSet<int> set(io.get_executor(), 1);
    std::vector<int> started;
    auto outcomes = run_sync(io, run_batch(set, &started));
    // Read as pairs of value and jobs beside it: (1, 0), (-1, 0), (3, 0). No job overlapped
    // another, and the failed one gave its permit back, or 3 would not have started.
    EXPECT_EQ(started, (std::vector<int>{1, 0, -1, 0, 3, 0}));
    ASSERT_EQ(outcomes.size(), 3u);
    EXPECT_EQ(outcomes[0].key, "slow");
    EXPECT_EQ(std::get<int>(outcomes[0].result), 1);
    EXPECT_EQ(outcomes[1].key, "failing");
    EXPECT_EQ(std::get<AgentError>(outcomes[1].result).text(), "negative");
    EXPECT_EQ(outcomes[2].key, "stuck");
    EXPECT_TRUE(std::holds_alternative<JobTimedOut>(outcomes[2].result));
}

asio::awaitable<std::vector<JobOutcome<int>>> run_quick_pair(BoundedJoinSet<int>& set, std::vector<int>* started) {
    // The timeouts 0 and -5 ms are shorter than the 1 ms job. Taken literally they would end both
    // jobs at once, yet each one returns its value.
    co_await set.spawn(job_after(std::chrono::milliseconds(1), 1, started), "first", std::chrono::milliseconds(0));
    co_await set.spawn(job_after(std::chrono::milliseconds(1), 2, started), "second", std::chrono::milliseconds(-5));
    co_return co_await all_outcomes(set);
}

TEST(JoinSetTest, ALimitOfZeroStillRunsJobsAndAZeroTimeoutDoesNotEndThemAtOnce) {
    asio::io_context io;
    // With no permits at all the first spawn could wait forever, so a limit of 0 has to let a job
    // through.
    BoundedJoinSet<int> set(io.get_executor(), 0);
    std::vector<int> started;
    auto outcomes = run_sync(io, run_quick_pair(set, &started));
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_EQ(std::get<int>(outcomes[0].result), 1);
    EXPECT_EQ(std::get<int>(outcomes[1].result), 2);
    // The second number of each pair is 0, so under a limit of 0 the jobs ran one after the other.
    EXPECT_EQ(started, (std::vector<int>{1, 0, 2, 0}));
}

asio::awaitable<std::expected<int, AgentError>> throwing_job() {
    // Suspends once, so the exception is thrown from a resumed coroutine and not while the job is
    // being launched.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    throw std::runtime_error("boom");
}

asio::awaitable<std::vector<JobOutcome<int>>> run_with_throwing(BoundedJoinSet<int>& set, std::vector<int>* started,
                                                                bool timed) {
    // Covers jobs with and without a time limit. The 30 seconds are far longer than the job needs,
    // so the limit itself never decides the outcome.
    if (timed) co_await set.spawn(throwing_job(), "throws", std::chrono::seconds(30));
    else co_await set.spawn(throwing_job(), "throws");
    // With a single permit this job can start only after the throwing one has returned its own. A
    // lost permit would leave the batch waiting here.
    co_await set.spawn(job_after(std::chrono::milliseconds(0), 2, started), "after");
    co_return co_await all_outcomes(set);
}

TEST(JoinSetTest, AJobThatThrowsIsReportedAsItsErrorAndGivesItsPermitBack) {
    for (bool timed : {false, true}) {
        asio::io_context io;
        BoundedJoinSet<int> set(io.get_executor(), 1);
        std::vector<int> started;
        auto outcomes = run_sync(io, run_with_throwing(set, &started, timed));
        ASSERT_EQ(outcomes.size(), 2u) << timed;
        EXPECT_EQ(outcomes[0].key, "throws");
        // The exception's what() text is kept and gets the prefix "join error: ", so a thrown
        // failure can be told from one the job returned itself.
        EXPECT_EQ(std::get<AgentError>(outcomes[0].result).text(), "join error: boom") << timed;
        EXPECT_EQ(std::get<int>(outcomes[1].result), 2);
    }
}

}  // namespace
}  // namespace corvo::framework::agent
