// The supervisor graph: its nodes per kind, the routers' choices per kind, which router a node with
// two of them follows, and whole runs on the framework's agent with scripted neighbours.

#include "supervisor_fakes.hpp"

#include "framework/agent/react_agent.hpp"
#include "framework/agent/checkpoint/checkpoint.hpp"

namespace corvo::agent_v3::supervisor::testing {
namespace {

using workflow::AgentRole;
using framework::core::UserActionDecision;
namespace bj = boost::json;

// Cuts at the last "::", so "a::b::DispatchHandler" becomes "DispatchHandler", while a name
// without "::" such as "__INTERRUPT__" comes back unchanged. The routing tables below can then
// list bare handler names.
std::string short_name(std::string_view name) {
    auto at = name.rfind("::");
    return std::string(at == std::string_view::npos ? name : name.substr(at + 2));
}

// A graph that fails to build is recorded as a test failure with the builder's error text and
// comes back as null, so a test must check the pointer with ASSERT_TRUE before it dereferences it.
// Without a second argument the graph gets the default nodes; the run tests pass scripted ones.
std::shared_ptr<const fg::CompiledGraph> build(AgentRole kind, SupervisorNodes nodes = default_supervisor_nodes()) {
    auto graph = build_supervisor_graph(kind, nullptr, std::move(nodes));
    EXPECT_TRUE(graph) << (graph ? "" : graph.error().text());
    return graph ? *graph : nullptr;
}

// The node a router sends `value` to.
template <class T>
std::string routed(const fg::CompiledGraph& graph, std::string_view router, const T& value,
                   const fa::AgentExecution& execution) {
    // Each way the lookup can fail returns a text of its own, such as "no router should_finish".
    // The caller's EXPECT_EQ then fails and shows the reason, and the rest of the table still
    // runs.
    auto node = graph.node_by_name(router);
    if (!node) return "no router " + std::string(router);
    const fg::GraphRouter* r = graph.node(node->index)->router();
    if (!r) return "not a router";
    auto encoded = fg::to_graph_value(value);
    if (!encoded) return "no encoding";
    // The run context is null, so the choice can rest only on the execution and the encoded value.
    // A router that needs the context can't be tested through this helper.
    auto decision = r->route(nullptr, execution, *encoded);
    if (!decision) return "error " + decision.error().text();
    // The decision holds only a key. The branch table turns that key into a node, so a key without
    // an entry is reported apart from an error of the router itself.
    auto branch = r->branches.find(decision->key);
    if (branch == r->branches.end()) return "no branch";
    return short_name(graph.node_name(branch->second.index));
}

// The name of what follows `node` in the graph.
std::string follows(const fg::CompiledGraph& graph, std::string_view node) {
    // Returns the full node name, not the short one, because callers compare it with the node_name
    // constants. When a router follows the node, the result is the router's name, such as
    // "call_tool", and not the handler that the router would pick.
    auto handle = graph.node_by_name(node);
    if (!handle) return "no node";
    auto next = graph.next(handle->index);
    return next ? std::string(graph.node_name(next->index)) : "end";
}

// The decision stays empty unless given. An ExitPlanMode call with no decision is routed
// differently from one with Reject, so the default is a test case in its own right.
CallTool tool_calls(std::vector<ToolCall> calls, std::optional<UserActionDecision> decision = std::nullopt) {
    CallTool out;
    out.tool_calls = std::move(calls);
    out.user_decision = decision;
    return out;
}

CallAgent agent_named(std::string id) {
    CallAgent out;
    out.agent_id = std::move(id);
    return out;
}

ToolCallHandlerResult replan(CallTool c) { return tool_call_handler_result::RePlan{std::move(c)}; }
ToolCallHandlerResult interrupted() { return tool_call_handler_result::Interrupt{Interrupt{}}; }

// Sets the two facts that the routing tables vary: whether the user state holds a pending call and
// whether a message waits in the queue. The state must be filled before it is moved into the run
// state. The queued message is default-built, since the tables vary only its presence.
fa::AgentExecution execution_with(bool pending, bool queued) {
    fa::AgentExecution execution;
    UserState state;
    if (pending) state.pending_tool_call.push_back(call("Read"));
    execution.run_state.state = framework::DynData::of(std::move(state));
    if (queued) execution.run_state.message_queue.emplace_back();
    return execution;
}

const AgentRole all_kinds[] = {AgentRole::ui_builder_main, AgentRole::dev_main, AgentRole::vond_builder_main};

TEST(SupervisorGraph, RegistersTheSupervisorNodesPerKindAndRefusesSubAgentKinds) {
    const std::vector<std::string_view> names = {
        node_name::supervisor_idle,        node_name::supervisor_planning,       node_name::supervisor_agent_call,
        node_name::supervisor_call_tool,   node_name::supervisor_shutdown,       "__INTERRUPT__",
        node_name::supervisor_parallel_agent, node_name::supervisor_parallel_tool_call,
        node_name::supervisor_dispatch};
    for (AgentRole kind : all_kinds) {
        auto graph = build(kind);
        ASSERT_TRUE(graph);
        for (auto name : names) EXPECT_TRUE(graph->node_by_name(name)) << name << " kind " << int(kind);
        // The image node is missing in dev_main alone, which is why the idle step leads straight
        // to planning there and to the image step in the other two kinds.
        EXPECT_EQ(graph->node_by_name(node_name::supervisor_image).has_value(), kind != AgentRole::dev_main);
        EXPECT_EQ(graph->name(), "default");
        // idle -> image -> planning, or idle -> planning without image
        EXPECT_EQ(follows(*graph, node_name::supervisor_idle),
                  kind == AgentRole::dev_main ? node_name::supervisor_planning : node_name::supervisor_image);
        // Of the two routers on a node, the one registered last decides.
        EXPECT_EQ(follows(*graph, node_name::supervisor_call_tool), "call_tool");
        // This node also has the router "agent_call", which sends the same results elsewhere. The
        // check pins down which one is in force, so a change in the order of registration shows up
        // here.
        EXPECT_EQ(follows(*graph, node_name::supervisor_agent_call), "wait_or_finish");
        // The two parallel steps have a plain edge back to dispatch and no router. That gives
        // calls left over from a mixed turn another pass before the next planning turn.
        EXPECT_EQ(follows(*graph, node_name::supervisor_parallel_agent), node_name::supervisor_dispatch);
        EXPECT_EQ(follows(*graph, node_name::supervisor_parallel_tool_call), node_name::supervisor_dispatch);
        // The should_finish router exists in ui_builder_main only, and even there call_tool is the
        // one that follows the tool step, as checked above.
        EXPECT_EQ(graph->node_by_name("should_finish").has_value(), kind == AgentRole::ui_builder_main);
    }
    // A sub-agent kind must yield an error and no graph. The test looks for a part of the message,
    // so the wording around it may change.
    for (AgentRole kind : {AgentRole::ui_builder_sub, AgentRole::dev_sub, AgentRole::vond_builder_sub}) {
        auto graph = build_supervisor_graph(kind);
        ASSERT_FALSE(graph);
        EXPECT_NE(graph.error().text().find("is not a supervisor kind"), std::string::npos);
    }
}

TEST(SupervisorGraph, RoutersThatAreTheSameInEveryKind) {
    struct Case {
        // A label for failure messages, not the name looked up in the graph; that name sits inside
        // the route function.
        const char* router;
        // The results under test have different types, so each case wraps its result and router
        // name in a function of one common signature. The lambdas below capture by value because
        // they outlive the helper call that made them.
        std::function<std::string(const fg::CompiledGraph&, const fa::AgentExecution&)> route;
        bool pending;
        const char* expected;
    };
    auto planning = [](PlanningResult r) {
        return [r](const fg::CompiledGraph& g, const fa::AgentExecution& e) { return routed(g, "should_call_agent", r, e); };
    };
    auto dispatch = [](DispatchResult r) {
        return [r](const fg::CompiledGraph& g, const fa::AgentExecution& e) { return routed(g, "dispatch_toolcall", r, e); };
    };
    // Takes the router name as well, because two routers accept the same AgentCallResult and
    // disagree. For Finished, agent_call picks DispatchHandler and wait_or_finish picks
    // ToolCallHandler.
    auto agent = [](const char* router, AgentCallResult r) {
        return [router, r](const fg::CompiledGraph& g, const fa::AgentExecution& e) { return routed(g, router, r, e); };
    };
    auto resume = [](InterruptResult r) {
        return [r](const fg::CompiledGraph& g, const fa::AgentExecution& e) { return routed(g, "resume", r, e); };
    };
    // The planning rows show that pending calls in the user state outweigh the reported result. A
    // reported Read with nothing pending goes back to planning, while an interrupt with a call
    // pending goes to dispatch.
    const std::vector<Case> cases = {
        {"planning: calls pending", planning(planning_result::CallTool{tool_calls({call("Read")})}), true, "DispatchHandler"},
        {"planning: calls reported, none pending", planning(planning_result::CallTool{tool_calls({call("Read")})}), false,
         "PlanningStateHandler"},
        {"planning: interrupt", planning(planning_result::Interrupt{Interrupt{}}), false, "__INTERRUPT__"},
        {"planning: interrupt, calls pending", planning(planning_result::Interrupt{Interrupt{}}), true, "DispatchHandler"},
        {"planning: replan", planning(planning_result::RePlan{}), false, "PlanningStateHandler"},
        {"dispatch: agents", dispatch(dispatch_result::ParallelCallAgent{{CallAgent{}, CallAgent{}}}), false,
         "ParallelAgentCallHandler"},
        {"dispatch: tools", dispatch(dispatch_result::ParallelCallTool{{CallTool{}, CallTool{}}}), false,
         "ParallelToolCallHandler"},
        {"dispatch: agent", dispatch(dispatch_result::CallAgent{CallAgent{}}), false, "AgentCallHandler"},
        {"dispatch: tool", dispatch(dispatch_result::CallTool{CallTool{}}), false, "ToolCallHandler"},
        {"dispatch: finished", dispatch(dispatch_result::Finished{}), false, "PlanningStateHandler"},
        {"agent_call: finished", agent("agent_call", agent_call_result::Finished{CallTool{}}), false, "DispatchHandler"},
        {"agent_call: interrupt", agent("agent_call", agent_call_result::Interrupt{Interrupt{}}), false, "__INTERRUPT__"},
        {"agent_call: replan", agent("agent_call", agent_call_result::RePlan{}), false, "DispatchHandler"},
        {"wait_or_finish: finished", agent("wait_or_finish", agent_call_result::Finished{CallTool{}}), false,
         "ToolCallHandler"},
        {"wait_or_finish: replan", agent("wait_or_finish", agent_call_result::RePlan{}), false, "PlanningStateHandler"},
        {"wait_or_finish: interrupt", agent("wait_or_finish", agent_call_result::Interrupt{Interrupt{}}), false,
         "__INTERRUPT__"},
        {"resume: tool", resume(interrupt_result::CallTool{CallTool{}}), false, "ToolCallHandler"},
        {"resume: agent", resume(interrupt_result::CallAgent{CallAgent{}}), false, "AgentCallHandler"},
        {"resume: replan", resume(interrupt_result::RePlan{}), false, "PlanningStateHandler"},
    };
    for (AgentRole kind : all_kinds) {
        auto graph = build(kind);
        ASSERT_TRUE(graph);
        // Each case gets a fresh execution, so no state leaks from one row to the next. The
        // message queue is empty throughout; its effect is tested with the tool call routers.
        for (const auto& c : cases)
            EXPECT_EQ(c.route(*graph, execution_with(c.pending, false)), c.expected)
                << c.router << ", kind " << int(kind);
    }
}

TEST(SupervisorGraph, ToolCallRoutersPerKind) {
    // Builds the arguments {"is_finish": true} or {"is_finish": false}. CompactFake ends the run
    // only with true, unlike finish and Complete, which end it by name.
    auto finish_flag = [](bool on) { return bj::value(bj::object{{"is_finish", on}}); };
    struct Case {
        const char* what;
        ToolCallHandlerResult result;
        // Puts a message in the queue. In this table it changes the outcome of a rejected plan
        // exit, but not that of finish.
        bool queued;
        // "call_tool" in ui_builder_main, then in dev_main and vond_builder_main; "should_finish"
        const char* kind0;
        const char* kinds24;
        const char* should_finish;
    };
    // The first call decides: finish alone leads to shutdown, but Read followed by finish goes on.
    // A plan exit reaches shutdown in dev_main and vond_builder_main only with Reject and an empty
    // queue; with Approve, no decision or a queued message it goes to dispatch.
    const std::vector<Case> cases = {
        {"interrupt", interrupted(), false, "__INTERRUPT__", "__INTERRUPT__", "__INTERRUPT__"},
        {"finish", replan(tool_calls({call("finish")})), false, "ShutdownStateHandler", "ShutdownStateHandler",
         "ShutdownStateHandler"},
        {"finish, message queued", replan(tool_calls({call("finish")})), true, "ShutdownStateHandler",
         "ShutdownStateHandler", "ShutdownStateHandler"},
        {"Complete", replan(tool_calls({call("Complete")})), false, "ShutdownStateHandler", "ShutdownStateHandler",
         "ShutdownStateHandler"},
        {"CompactFake finishing", replan(tool_calls({call("CompactFake", "c", finish_flag(true))})), false,
         "ShutdownStateHandler", "ShutdownStateHandler", "ShutdownStateHandler"},
        {"CompactFake not finishing", replan(tool_calls({call("CompactFake", "c", finish_flag(false))})), false,
         "DispatchHandler", "DispatchHandler", "PlanningStateHandler"},
        {"finish not first", replan(tool_calls({call("Read"), call("finish")})), false, "DispatchHandler",
         "DispatchHandler", "PlanningStateHandler"},
        {"plain call", replan(tool_calls({call("Read")})), false, "DispatchHandler", "DispatchHandler",
         "PlanningStateHandler"},
        {"no calls", replan(tool_calls({})), false, "DispatchHandler", "DispatchHandler", "PlanningStateHandler"},
        {"plan exit", replan(tool_calls({call("ExitPlanMode")}, UserActionDecision::Reject)), false, "DispatchHandler",
         "ShutdownStateHandler", "PlanningStateHandler"},
        {"plan exit, message queued", replan(tool_calls({call("ExitPlanMode")}, UserActionDecision::Reject)), true,
         "DispatchHandler", "DispatchHandler", "PlanningStateHandler"},
        {"plan exit without decision", replan(tool_calls({call("ExitPlanMode")})), false, "DispatchHandler",
         "DispatchHandler", "PlanningStateHandler"},
        {"plan exit approved", replan(tool_calls({call("ExitPlanMode")}, UserActionDecision::Approve)), false,
         "DispatchHandler", "DispatchHandler", "PlanningStateHandler"},
    };
    for (AgentRole kind : all_kinds) {
        auto graph = build(kind);
        ASSERT_TRUE(graph);
        for (const auto& c : cases) {
            auto execution = execution_with(false, c.queued);
            EXPECT_EQ(routed(*graph, "call_tool", c.result, execution),
                      kind == AgentRole::ui_builder_main ? c.kind0 : c.kinds24)
                << c.what << ", kind " << int(kind);
            // The other kinds have no such router, and routed() would answer "no router
            // should_finish" for them, so the column is checked for this kind alone.
            if (kind == AgentRole::ui_builder_main) {
                EXPECT_EQ(routed(*graph, "should_finish", c.result, execution), c.should_finish) << c.what;
            }
        }
    }
}

// ---- runs ----

struct RunFixture : ::testing::Test {
    // Drives each coroutine of the fixture. run_on restarts it before each use, which lets one
    // context serve many runs in a test.
    boost::asio::io_context io;
    // Must stay declared before planning, whose initialiser copies this pointer; members are
    // initialised in the order of declaration.
    std::shared_ptr<Trace> trace = std::make_shared<Trace>();
    ScriptedPlanning planning{trace};
    // The store and the task registry below belong to the fixture, so each agent built by agent()
    // shares them, and the runs in these tests use the same task id.
    std::shared_ptr<framework::agent::checkpoint::InMemoryCheckpointStore> checkpoints =
        std::make_shared<framework::agent::checkpoint::InMemoryCheckpointStore>();
    std::shared_ptr<framework::core::TaskRegistry> tasks = std::make_shared<framework::core::TaskRegistry>();
    // What the resume step returns, one entry for each resume. The step takes the front without a
    // check, so a test must fill this before it resumes a run.
    std::deque<InterruptResult> resumes;
    // Held by pointer because enable_image_ocr is const and could not change a plain counter in
    // its own object. It also lets the fixture read the count after the nodes have been moved into
    // a graph.
    std::shared_ptr<int> ocr_checks = std::make_shared<int>(0);

    struct CountingOcr final : ImageOcr {
        std::shared_ptr<int> checks;
        explicit CountingOcr(std::shared_ptr<int> c) : checks(std::move(c)) {}
        boost::asio::awaitable<bool> enable_image_ocr(fg::SharedRunContext) const override {
            // Counts how often a run asks whether OCR is on, not how often images are read. The
            // answer is no, so a pass through the image step still leaves a mark that the tests
            // can check.
            ++*checks;
            co_return false;
        }
        boost::asio::awaitable<std::expected<std::optional<std::string>, AgentError>> read_images(
            fg::SharedRunContext, std::vector<chat::ImagePart>) const override {
            co_return std::optional<std::string>();
        }
    };

    struct TracingToolcalls final : BatchToolcalls {
        std::shared_ptr<Trace> trace;
        explicit TracingToolcalls(std::shared_ptr<Trace> t) : trace(std::move(t)) {}
        std::shared_ptr<const ToolcallExecutionContext> context_of(const fa::RunContext&,
                                                                   const fa::AgentExecution&) const override {
            // Null is enough here, since execute() below ignores the context.
            return nullptr;
        }
        boost::asio::awaitable<ToolcallExecution> execute(std::shared_ptr<const ToolcallExecutionContext>,
                                                          ToolcallInput input, fa::RunState&) const override {
            // Writes one entry per call, so a batch of two gives "batch:Read" and "batch:Edit".
            // The single tool step writes "tool:" instead, which lets a trace tell the two paths
            // apart.
            trace->add("batch:" + input.tool_call.function.name);
            co_return ToolcallOutcome{};
        }
    };

    SupervisorNodes nodes() {
        SupervisorNodes n = default_supervisor_nodes();
        n.planning = planning.step();
        n.call_tool = std::make_shared<FnStep<CallTool, ToolCallHandlerResult>>(
            [trace = trace](CallTool input, fa::AgentExecution&) -> fg::Outcome<ToolCallHandlerResult> {
                trace->add("tool:" + names_of(input.tool_calls));
                // Reads the first call without a check, so this step must not be given an empty
                // list. The name run_command stands for a call that has to ask the user, and the
                // interrupt carries the same task id that the tests start and resume with.
                if (input.tool_calls.front().function.name == "run_command") {
                    Interrupt asked;
                    asked.task_id = "task-1";
                    asked.trigger_tool_calls = input.tool_calls;
                    return ToolCallHandlerResult(tool_call_handler_result::Interrupt{std::move(asked)});
                }
                // Reject is the decision that makes the call_tool router end the run in dev_main
                // and vond_builder_main when no message is queued.
                if (input.tool_calls.front().function.name == "ExitPlanMode")
                    input.user_decision = UserActionDecision::Reject;
                // The calls go back with the result because the router reads the first one's name
                // and the decision from it. Without them a finish call would not lead to shutdown.
                return ToolCallHandlerResult(tool_call_handler_result::RePlan{std::move(input)});
            });
        n.agent_call = std::make_shared<FnStep<CallAgent, AgentCallResult>>(
            [trace = trace](CallAgent input, fa::AgentExecution&) -> fg::Outcome<AgentCallResult> {
                trace->add("agent:" + input.agent_id);
                return AgentCallResult(agent_call_result::RePlan{});
            });
        // Receives the agents as one list and writes a single entry, such as "agents:x,y". It
        // returns no value because a fixed edge leads on to dispatch.
        n.parallel_agent_call = std::make_shared<FnStep<std::vector<CallAgent>, fg::NoValue>>(
            [trace = trace](std::vector<CallAgent> input, fa::AgentExecution&) -> fg::Outcome<fg::NoValue> {
                std::string ids;
                for (const auto& a : input) ids += (ids.empty() ? "" : ",") + a.agent_id;
                trace->add("agents:" + ids);
                return fg::NoValue();
            });
        n.batch_toolcalls = std::make_shared<TracingToolcalls>(trace);
        n.image_ocr = std::make_shared<CountingOcr>(ocr_checks);
        // Captures the fixture itself, since it takes entries from resumes, so the fixture must
        // outlive any agent built from these nodes. The trace entry shows whether the user's
        // answer had reached the interrupt by the time this step ran.
        n.resume = [this](fg::SharedRunContext, fa::AgentExecution&,
                          Interrupt asked) -> boost::asio::awaitable<fg::Outcome<InterruptResult>> {
            trace->add("resume:" + std::string(asked.answer ? "answered" : "unanswered"));
            InterruptResult next = resumes.front();
            resumes.pop_front();
            co_return next;
        };
        return n;
    }

    // Builds a new graph and agent on each call, while the planning script, trace, store and task
    // registry stay shared. A test that resumes a run keeps the returned agent for both halves.
    std::shared_ptr<fa::ReactAgent<UserState, V2RunTaskConfig>> agent(AgentRole kind) {
        fa::ReactAgentParts parts;
        parts.name = "supervisor";
        parts.graph = build(kind, nodes());
        parts.checkpoints = checkpoints;
        parts.tasks = tasks;
        parts.registry = test_registry();
        parts.tools = test_tools();
        return std::make_shared<fa::ReactAgent<UserState, V2RunTaskConfig>>(std::move(parts));
    }

    // Asks ready() before each receive because run_on throws when a coroutine is left waiting with
    // nothing to wake it. An empty receive also ends the list.
    std::vector<fa::FrameworkEvent> events_of(fa::LaunchResult& launched) {
        std::vector<fa::FrameworkEvent> out;
        while (launched.events.ready()) {
            auto e = run_on(io, launched.events.recv());
            if (!e) break;
            out.push_back(std::move(*e));
        }
        return out;
    }

    // Starts a run and returns the name of its last event.
    std::vector<fa::FrameworkEvent> start(AgentRole kind) {
        // The whole list of events is returned, and callers look at its last entry. No handle to
        // the agent is kept, so a test that wants to resume builds its own.
        fa::StartRequest request;
        request.task_id = "task-1";
        request.session = fa::MessageSession("s", "m", "u");
        request.initial_state = UserState{};
        request.config = V2RunTaskConfig{};
        auto launched = run_on(io, agent(kind)->start(std::move(request)));
        EXPECT_TRUE(launched) << (launched ? "" : launched.error().text());
        // A failed launch gives an empty list, which completed() counts as not completed and
        // last_event() prints as "none".
        return launched ? events_of(**launched) : std::vector<fa::FrameworkEvent>{};
    }
};

// The completion event has to be the last one; a run that ends in an interrupt or has no events
// does not count.
bool completed(const std::vector<fa::FrameworkEvent>& events) {
    return !events.empty() && std::holds_alternative<fa::RunCompletedEvent>(events.back());
}

std::string last_event(const std::vector<fa::FrameworkEvent>& events) {
    return events.empty() ? "none" : fa::framework_event_debug(events.back());
}

TEST_F(RunFixture, AModelTurnWithOnlyFinishEndsAtShutdownInEveryKind) {
    for (AgentRole kind : all_kinds) {
        trace->steps.clear();
        planning.turns->push_back({call("finish")});
        auto events = start(kind);
        EXPECT_TRUE(completed(events)) << last_event(events);
        // The single "planning" entry proves that the run went from the tool step to shutdown.
        // Another planning turn would add an entry and fail on the empty script.
        EXPECT_EQ(trace->get(), (std::vector<std::string>{"planning", "tool:finish"})) << int(kind);
    }
    // The image step lies on the way in ui_builder_main and vond_builder_main only.
    EXPECT_EQ(*ocr_checks, 2);
}

TEST_F(RunFixture, MixedCallsAreWorkedOffInPassesThroughDispatch) {
    for (AgentRole kind : all_kinds) {
        trace->steps.clear();
        // Both agents go first as one parallel step. Dispatch then finds Read alone and sends it
        // to the single tool step, and a further pass with nothing left leads to the next planning
        // turn.
        planning.turns->push_back({call("Read", "a"), call("run_agent_x"), call("run_agent_y")});
        // Two plain calls and no agent take the batch path, hence "batch:Read" and "batch:Edit"
        // instead of "tool:" entries.
        planning.turns->push_back({call("Read", "b"), call("Edit")});
        // With one agent and one plain call the order turns round: Edit runs first, then the
        // agent, although the agent was listed first. The single agent step then returns to
        // planning through wait_or_finish.
        planning.turns->push_back({call("run_agent_x"), call("Edit")});
        planning.turns->push_back({call("finish")});
        auto events = start(kind);
        EXPECT_TRUE(completed(events)) << last_event(events);
        EXPECT_EQ(trace->get(), (std::vector<std::string>{"planning", "agents:x,y", "tool:Read", "planning",
                                                           "batch:Read", "batch:Edit", "planning", "tool:Edit",
                                                           "agent:x", "planning", "tool:finish"}))
            << int(kind);
    }
}

TEST_F(RunFixture, AnAcceptedPlanExitEndsTheRunOnlyInDevAndVondBuilder) {
    for (AgentRole kind : all_kinds) {
        trace->steps.clear();
        // In dev_main the run ends at the plan exit and leaves the finish turn unused. Without
        // this line that turn would be the first one of the next kind.
        planning.turns->clear();
        planning.turns->push_back({call("ExitPlanMode")});
        planning.turns->push_back({call("finish")});
        auto events = start(kind);
        EXPECT_TRUE(completed(events)) << last_event(events);
        std::vector<std::string> expected = {"planning", "tool:ExitPlanMode"};
        // In ui_builder_main the router sends the plan exit to dispatch, which has nothing left to
        // do, so a second planning turn follows and its finish call ends the run.
        if (kind == AgentRole::ui_builder_main) expected.insert(expected.end(), {"planning", "tool:finish"});
        EXPECT_EQ(trace->get(), expected) << int(kind);
    }
}

TEST_F(RunFixture, AnInterruptSuspendsTheRunAndTheResumeStepChoosesHowItGoesOn) {
    struct Case {
        AgentRole kind;
        // What the resume step will return. It decides whether the run goes on with a tool, an
        // agent or a new planning turn.
        InterruptResult target;
        std::vector<std::string> after_resume;
    };
    const std::vector<Case> cases = {
        {AgentRole::ui_builder_main, interrupt_result::CallTool{tool_calls({call("Edit")})},
         {"resume:answered", "tool:Edit", "planning", "tool:finish"}},
        {AgentRole::dev_main, interrupt_result::CallTool{tool_calls({call("Edit")})},
         {"resume:answered", "tool:Edit", "planning", "tool:finish"}},
        {AgentRole::ui_builder_main, interrupt_result::RePlan{}, {"resume:answered", "planning", "tool:finish"}},
        {AgentRole::vond_builder_main, interrupt_result::RePlan{}, {"resume:answered", "planning", "tool:finish"}},
        {AgentRole::dev_main, interrupt_result::CallAgent{agent_named("x")},
         {"resume:answered", "agent:x", "planning", "tool:finish"}},
    };
    for (const auto& c : cases) {
        trace->steps.clear();
        planning.turns->clear();
        planning.turns->push_back({call("run_command")});
        planning.turns->push_back({call("finish")});
        resumes = {c.target};
        // Held in a variable because the same agent both starts the run and resumes it further
        // down.
        auto supervisor = agent(c.kind);
        fa::StartRequest request;
        request.task_id = "task-1";
        request.session = fa::MessageSession("s", "m", "u");
        request.initial_state = UserState{};
        request.config = V2RunTaskConfig{};
        auto launched = run_on(io, supervisor->start(std::move(request)));
        ASSERT_TRUE(launched);
        auto first = events_of(**launched);
        ASSERT_FALSE(first.empty());
        // The run must have stopped at the interrupt before it can be resumed, so a failure here
        // ends the test.
        ASSERT_TRUE(std::holds_alternative<fa::RunInterruptEvent>(first.back())) << last_event(first);
        // The finish turn is still in the script at this point; the planning turn after the resume
        // uses it.
        EXPECT_EQ(trace->get(), (std::vector<std::string>{"planning", "tool:run_command"}));

        // Cleared so that the second comparison covers only the steps after the resume. It would
        // therefore also show if planning ran before the resume step.
        trace->steps.clear();
        framework::core::UserAction approve;
        approve.decision = UserActionDecision::Approve;
        auto resumed = run_on(io, supervisor->resume_with_answer("task-1", approve));
        ASSERT_TRUE(resumed) << resumed.error().text();
        // The resumed run has an event stream of its own, so its last event is judged apart from
        // the interrupt that ended the first one.
        auto second = events_of(**resumed);
        EXPECT_TRUE(completed(second)) << last_event(second);
        EXPECT_EQ(trace->get(), c.after_resume) << int(c.kind);
    }
}

}  // namespace
}  // namespace corvo::agent_v3::supervisor::testing
