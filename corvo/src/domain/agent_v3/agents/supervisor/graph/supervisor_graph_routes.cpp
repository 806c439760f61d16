// The supervisor graph's edges and routers: after a model turn, the dispatch's choice, after a
// sub-agent or tool call, and how an answered interrupt goes on.
#include "domain/agent_v3/agents/supervisor/graph/supervisor_graph_routes.hpp"

#include "domain/agent_v3/agents/subagent/graph/agent_graph_instantiations.hpp"
#include "domain/agent_v3/types/node_routes.hpp"
#include "framework/graph/route_builder.hpp"
#include "framework/graph/router.hpp"

#include <functional>

namespace corvo::agent_v3::supervisor {

namespace fg = framework::graph;

// Every handle except image must be set, since the others are dereferenced unchecked. On failure
// the graph keeps the edges added so far, so the caller should drop it; build_supervisor_graph
// does this by returning at once.
std::expected<void, fg::GraphError> add_supervisor_routes(fg::StateGraph& graph, const SupervisorNodeHandles& nodes,
                                                          bool keyed) {
    // The names bind by position to the members of SupervisorNodeHandles. All members have the
    // same type, so reordering the struct without this list would compile and connect the wrong
    // nodes.
    const auto& [idle, image, planning, agent_call, tool_call, shutdown, resume, parallel_agent, parallel_tool,
                 dispatch] = nodes;
    auto fail = [](fg::GraphError error) { return std::unexpected(std::move(error)); };

    // Turns a result into an optional error, so that each step below can assign and test it in one
    // condition: an empty optional means success, a filled one stops the function.
    auto check = [](std::expected<void, fg::GraphError> done) -> std::optional<fg::GraphError> {
        if (done) return std::nullopt;
        return std::move(done.error());
    };
    std::optional<fg::GraphError> error;

    // 1, 2: idle -> (image ->) planning.
    if (image) {
        // With an image node the path is idle, image, planning; without one the else branch joins
        // idle to planning directly, so planning is reached in both layouts.
        if ((error = check(graph.add_edge(*idle, *image)))) return fail(*error);
        if ((error = check(graph.add_edge(*image, *planning)))) return fail(*error);
    } else if ((error = check(graph.add_edge(*idle, *planning)))) {
        return fail(*error);
    }

    // 3: the tool call's finish router with planning as its default (ui_builder_main only).
    if (!keyed) {
        // This is the first of two routers on tool_call in this layout; call_tool below is added
        // for every kind and falls back to dispatch instead of planning.
        fg::RouteBuilder<ToolCallHandlerResult> should_finish(graph, "should_finish");
        // The generic lambdas let the result type of each router select the routes function, as
        // names like interrupt_route are used here with tool, planning and agent results alike.
        should_finish.set_source(*tool_call)
            .add_route([](const auto& e, const auto& r) { return routes::interrupt_route(e, r); }, *resume)
            .add_route([](const auto& e, const auto& r) { return routes::finished_call_route(e, r); }, *shutdown)
            .set_default(*planning);
        // add_router is called on an rvalue, so the builder is spent afterwards; each one lives in
        // its own block and is not reused.
        if ((error = check(std::move(should_finish).add_router()))) return fail(*error);
    }

    // 4: after a model turn.
    {
        fg::RouteBuilder<PlanningResult> should_call_agent(graph, "should_call_agent");
        // Planning is its own default: a turn that matches neither the pending tool call route nor
        // the interrupt route leads to another model turn. Leaving that loop therefore depends on
        // these two routes.
        should_call_agent.set_source(*planning)
            .add_route([](const auto& e, const auto& r) { return routes::pending_tool_call_route(e, r); }, *dispatch)
            .add_route([](const auto& e, const auto& r) { return routes::interrupt_route(e, r); }, *resume)
            .set_default(*planning);
        if ((error = check(std::move(should_call_agent).add_router()))) return fail(*error);
    }

    // 5: the dispatch's choice.
    {
        fg::RouteBuilder<DispatchResult> dispatch_toolcall(graph, "dispatch_toolcall");
        // Batches and single calls have separate targets because their nodes take different
        // inputs, for example a vector of CallAgent for parallel_agent and one CallAgent for
        // agent_call. When none of the four routes matches, control returns to planning for the
        // next model turn.
        dispatch_toolcall.set_source(*dispatch)
            .add_route([](const auto& e, const auto& r) { return routes::parallel_agents_route(e, r); }, *parallel_agent)
            .add_route([](const auto& e, const auto& r) { return routes::parallel_tools_route(e, r); }, *parallel_tool)
            .add_route([](const auto& e, const auto& r) { return routes::agent_route(e, r); }, *agent_call)
            .add_route([](const auto& e, const auto& r) { return routes::tool_route(e, r); }, *tool_call)
            .set_default(*planning);
        if ((error = check(std::move(dispatch_toolcall).add_router()))) return fail(*error);
    }

    // 6: after a sub-agent call.
    {
        fg::RouteBuilder<AgentCallResult> agent_call_router(graph, "agent_call");
        // The finished route and the default both lead to dispatch, so in this router only an
        // interrupt changes the target. The same source gets a second router, wait_or_finish,
        // further down.
        agent_call_router.set_source(*agent_call)
            .add_route([](const auto& e, const auto& r) { return routes::finished_route(e, r); }, *dispatch)
            .add_route([](const auto& e, const auto& r) { return routes::interrupt_route(e, r); }, *resume)
            .set_default(*dispatch);
        if ((error = check(std::move(agent_call_router).add_router()))) return fail(*error);
    }

    // 7: after a single tool call; dev_main and vond_builder_main also end at an accepted plan exit.
    {
        fg::RouteBuilder<ToolCallHandlerResult> call_tool(graph, "call_tool");
        // The chain is split into statements because one route depends on keyed. The builder is
        // changed in place, so the value returned by add_route can be dropped here.
        call_tool.set_source(*tool_call).add_route(
            [](const auto& e, const auto& r) { return routes::interrupt_route(e, r); }, *resume);
        // Added between the interrupt and the finished call routes, so the order for keyed kinds
        // is interrupt, plan exit, finished call, then dispatch as the default.
        if (keyed)
            call_tool.add_route([](const auto& e, const auto& r) { return routes::plan_exit_route(e, r); }, *shutdown);
        call_tool.add_route([](const auto& e, const auto& r) { return routes::finished_call_route(e, r); }, *shutdown)
            .set_default(*dispatch);
        if ((error = check(std::move(call_tool).add_router()))) return fail(*error);
    }

    // 8, 9: batches go back to dispatch.
    if ((error = check(graph.add_edge(*parallel_agent, *dispatch)))) return fail(*error);
    // Plain edges are enough for both batch nodes: whatever the batch did, dispatch looks at the
    // state again and chooses what comes next.
    if ((error = check(graph.add_edge(*parallel_tool, *dispatch)))) return fail(*error);

    // 10: where a sub-agent call's outcome leads.
    if (!keyed) {
        fg::RouteBuilder<AgentCallResult> wait_or_finish(graph, "wait_or_finish");
        // Here the default is shutdown, unlike the agent_call router on the same source: an
        // outcome that is neither a finished call, a replan nor an interrupt leads to the end of
        // the run.
        wait_or_finish.set_source(*agent_call)
            .add_route([](const auto& e, const auto& r) { return routes::finished_call_route(e, r); }, *tool_call)
            .add_route([](const auto& e, const auto& r) { return routes::replan_route(e, r); }, *planning)
            .add_route([](const auto& e, const auto& r) { return routes::interrupt_route(e, r); }, *resume)
            .set_default(*shutdown);
        if ((error = check(std::move(wait_or_finish).add_router()))) return fail(*error);
    } else {
        // Named as a std::function so that the router receives exactly this signature; the keyed
        // kinds let one function choose the branch instead of testing a list of routes.
        std::function<fg::BranchChoice(const AgentCallResult&)> choose = routes::agent_call_branch;
        // shutdown stands in both the first and the fourth place, so a place has a meaning apart
        // from its node. Keep the order and length of this list in step with agent_call_branch.
        if ((error = check(fg::add_branch_router<AgentCallResult>(
                 graph, "wait_or_finish", *agent_call, {*shutdown, *tool_call, *planning, *shutdown, *resume},
                 std::move(choose)))))
            return fail(*error);
    }

    // 11: how an answered interrupt goes on.
    if (!keyed) {
        fg::RouteBuilder<InterruptResult> resume_router(graph, "resume");
        // An answered interrupt can go back to the tool call, the agent call or planning; anything
        // else shuts the run down.
        resume_router.set_source(*resume)
            .add_route([](const auto& e, const auto& r) { return routes::tool_route(e, r); }, *tool_call)
            .add_route([](const auto& e, const auto& r) { return routes::agent_route(e, r); }, *agent_call)
            .add_route([](const auto& e, const auto& r) { return routes::replan_route(e, r); }, *planning)
            .set_default(*shutdown);
        if ((error = check(std::move(resume_router).add_router()))) return fail(*error);
    } else {
        std::function<fg::BranchChoice(const InterruptResult&)> choose = routes::interrupt_branch_agent_first;
        // agent_call comes before tool_call, the reverse of the route order above, and shutdown
        // fills the last two places. The list has to match interrupt_branch_agent_first.
        if ((error = check(fg::add_branch_router<InterruptResult>(
                 graph, "resume", *resume, {*agent_call, *tool_call, *planning, *shutdown, *shutdown},
                 std::move(choose)))))
            return fail(*error);
    }
    return {};
}

}  // namespace corvo::agent_v3::supervisor
