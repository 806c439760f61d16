// The sub-agent graph: idle, planning, call_tool, finishwork and the resume node, with the
// conditional layout's routers and error log or the keyed layouts' branch routers.
#include "domain/agent_v3/agents/subagent/graph/agent_graph.hpp"

#include "domain/agent_v3/agents/subagent/call_tool/tool_call_handler.hpp"
#include "domain/agent_v3/agents/subagent/finishwork/finish_handler.hpp"
#include "domain/agent_v3/agents/subagent/graph/agent_graph_instantiations.hpp"
#include "domain/agent_v3/agents/subagent/idle/idle_handler.hpp"
#include "domain/agent_v3/agents/subagent/resume/resume_handler.hpp"
#include "domain/agent_v3/types/node_routes.hpp"
#include "framework/agent/context.hpp"
#include "framework/graph/route_builder.hpp"
#include "framework/graph/router.hpp"

#include "corvo/base/log.hpp"

namespace corvo::agent_v3::agents::subagent {

namespace {

namespace fg = framework::graph;
namespace bj = boost::json;
using framework::agent::AgentExecution;
using framework::core::AgentError;
using framework::core::Interrupt;

// Converts the framework's GraphError into the AgentError that GraphBuild carries, so adding a
// node takes one check. It moves a value out of the step, so it does not fit steps that yield
// void; the edge and router steps below wrap their errors in place.
template <class T>
std::expected<T, AgentError> built(std::expected<T, framework::core::GraphError> step) {
    if (!step) return std::unexpected(AgentError(std::move(step.error())));
    return std::move(*step);
}

// The conditional layout's error handler: the failure is logged against the run.
class LoggingErrorHook final : public fg::ErrorHook {
public:
    // Returns success after logging, so the hook adds no failure of its own. A null context is
    // logged as an empty run id.
    boost::asio::awaitable<fg::Outcome<void>> run(fg::SharedRunContext context, AgentExecution& execution,
                                                  AgentError error) const override {
        CORVO_LOG_ERROR("[handle_error] agent run {} of task {} failed: {}",
                        context ? context->agent_run_id() : std::string(), execution.task_id, error.text());
        co_return fg::Outcome<void>{};
    }
};

// The keyed layouts' error handler: the error is dropped.
class DiscardingErrorHook final : public fg::ErrorHook {
public:
    // Also reports success but writes no log line, so a failure in a keyed graph leaves no trace
    // from this hook.
    boost::asio::awaitable<fg::Outcome<void>> run(fg::SharedRunContext, AgentExecution&, AgentError) const override {
        co_return fg::Outcome<void>{};
    }
};

}  // namespace

// Nodes are added first because the edge and the routers refer to them by the handles that
// add_node returns. The first failing step ends the build with its error, and the partly built
// graph is dropped with the local variable.
GraphBuild build_subagent_graph(SubAgentLayout layout, std::unique_ptr<PlanningNode> planning,
                                std::shared_ptr<framework::agent::checkpoint::CheckpointStore> checkpoints) {
    // build_agent_graph passes its null default straight through, so it has to be replaced here,
    // before the node is moved into the graph.
    if (!planning) planning = default_planning_node();
    fg::StateGraph graph;

    auto idle = built(graph.add_node(idle::IdleStateHandler{}));
    if (!idle) return std::unexpected(std::move(idle.error()));
    auto plan = built(graph.add_node(std::move(planning)));
    if (!plan) return std::unexpected(std::move(plan.error()));
    auto tool = built(graph.add_node(call_tool::ToolCallHandler{}));
    if (!tool) return std::unexpected(std::move(tool.error()));
    auto finish = built(graph.add_node(finishwork::FinishStateHandler{}));
    if (!finish) return std::unexpected(std::move(finish.error()));
    // Registered through add_interrupt_node, unlike the other four; interrupts from both the tool
    // and the planning routers lead to it.
    auto resume = built(graph.add_interrupt_node(resume::ResumeHandler{}));
    if (!resume) return std::unexpected(std::move(resume.error()));

    // The run's checkpoint is written before each node that waits on the outside (the model, a
    // tool that may wait for the user), not after each node of a round.
    graph.write_checkpoints_before(*plan);
    graph.write_checkpoints_before(*tool);
    // The one fixed edge: idle always leads to planning. The planning, tool and resume nodes get
    // routers below, and finish gets no way out, so it is where a run ends.
    if (auto edge = graph.add_edge(*idle, *plan); !edge) return std::unexpected(AgentError(std::move(edge.error())));

    // Shared by both layouts: an interrupt leads to resume, finish arguments lead to finish, and
    // anything else goes back to planning. A turn whose calls all completed normally therefore
    // starts another planning round by default.
    auto should_finish =
        fg::RouteBuilder<ToolCallHandlerResult>(graph, "should_finish")
            .set_source(*tool)
            .add_route([](const AgentExecution& e, const ToolCallHandlerResult& r) { return routes::interrupt_route(e, r); },
                       *resume)
            .add_route([](const AgentExecution& e, const ToolCallHandlerResult& r) { return routes::finish_arguments_route(e, r); },
                       *finish)
            .set_default(*plan);
    if (auto added = std::move(should_finish).add_router(); !added) return std::unexpected(AgentError(std::move(added.error())));

    // Both branches give the planning and resume nodes a router each and set one error hook. They
    // differ in how the target is picked: a list of predicates with a default here, a single
    // choice function over a target list in the keyed branch.
    if (layout == SubAgentLayout::conditional) {
        // Planning may follow itself, through the queued-message route or the default. Two
        // separate routes lead to the tool node, for a direct tool result and for an agent result
        // treated as a tool call, so a change to one does not cover the other.
        auto planning_router =
            fg::RouteBuilder<PlanningResult>(graph, "planning_router")
                .set_source(*plan)
                .add_route([](const AgentExecution& e, const PlanningResult& r) { return routes::queued_message_route(e, r); },
                           *plan)
                .add_route([](const AgentExecution& e, const PlanningResult& r) { return routes::tool_route(e, r); }, *tool)
                .add_route([](const AgentExecution& e, const PlanningResult& r) { return routes::work_complete_route(e, r); },
                           *finish)
                .add_route([](const AgentExecution& e, const PlanningResult& r) { return routes::agent_to_tool_route(e, r); },
                           *tool)
                .add_route([](const AgentExecution& e, const PlanningResult& r) { return routes::interrupt_route(e, r); },
                           *resume)
                .set_default(*plan);
        if (auto added = std::move(planning_router).add_router(); !added)
            return std::unexpected(AgentError(std::move(added.error())));

        // The replan route and the default share a target, so a resume result that no route
        // accepts is planned again, not dropped.
        auto resume_router =
            fg::RouteBuilder<InterruptResult>(graph, "resume")
                .set_source(*resume)
                .add_route([](const AgentExecution& e, const InterruptResult& r) { return routes::tool_route(e, r); }, *tool)
                .add_route([](const AgentExecution& e, const InterruptResult& r) { return routes::replan_route(e, r); }, *plan)
                .add_route([](const AgentExecution& e, const InterruptResult& r) { return routes::resume_finish_route(e, r); },
                           *finish)
                .set_default(*plan);
        if (auto added = std::move(resume_router).add_router(); !added)
            return std::unexpected(AgentError(std::move(added.error())));
        graph.set_error_hook(std::make_unique<LoggingErrorHook>());
    } else {
        // The choice function selects among the listed targets, so the order of the list must
        // agree with routes::planning_branch; reordering it would send results to the wrong node.
        if (auto added = fg::add_branch_router<PlanningResult>(graph, "planning_router", *plan,
                                                               {*tool, *plan, *finish, *resume}, routes::planning_branch);
            !added)
            return std::unexpected(AgentError(std::move(added.error())));
        // Finish fills both the third and the fourth place, so two different choices end in the
        // same node. Keep the duplicate, since the list is matched to the choices of
        // interrupt_branch_tool_first.
        if (auto added = fg::add_branch_router<InterruptResult>(graph, "resume", *resume, {*tool, *plan, *finish, *finish},
                                                                routes::interrupt_branch_tool_first);
            !added)
            return std::unexpected(AgentError(std::move(added.error())));
        graph.set_error_hook(std::make_unique<DiscardingErrorHook>());
    }

    // Compiling consumes the graph, so nodes, routers, checkpoint marks and the error hook must
    // all be in place by now.
    auto compiled = fg::compile(std::move(graph));
    if (!compiled) return std::unexpected(AgentError(std::move(compiled.error())));
    // Has to come before the next line, which moves the graph into a shared const object that can
    // no longer be changed through that pointer. A null provider is passed on as it is.
    compiled->set_checkpoint_provider(std::move(checkpoints));
    return std::make_shared<const fg::CompiledGraph>(std::move(*compiled));
}

}  // namespace corvo::agent_v3::agents::subagent
