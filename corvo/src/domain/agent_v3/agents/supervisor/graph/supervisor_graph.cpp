/*
 * Builds and compiles the graph a supervisor agent runs. The kind is checked first and turned into
 * two switches, has_image and keyed, which decide the node set and the routing layout. Handlers
 * are then boxed and registered on one StateGraph, whose handles go on to add_supervisor_routes,
 * and compile turns the finished graph into a shared constant object. The order is fixed: a node
 * must be registered before an edge can use its handle, and compile consumes the graph. The first
 * error ends the build and is returned as an AgentError.
 */
#include "domain/agent_v3/agents/supervisor/graph/supervisor_graph.hpp"

#include "domain/agent_v3/agents/subagent/graph/agent_graph_instantiations.hpp"
#include "domain/agent_v3/agents/supervisor/dispatch/dispatch_handler.hpp"
#include "domain/agent_v3/agents/supervisor/graph/supervisor_graph_routes.hpp"
#include "domain/agent_v3/agents/supervisor/idle/idle_state_handler.hpp"
#include "domain/agent_v3/agents/supervisor/shutdown/shutdown_state_handler.hpp"

namespace corvo::agent_v3::supervisor {

namespace fg = framework::graph;
using framework::core::AgentError;
using workflow::AgentRole;

namespace {

// A delegate registered under the node name of its place.
template <class I, class O>
class NamedStep final : public fg::Handler<I, O> {
public:
    // step is dereferenced in handle without a check, so it must not be null by the time the node
    // runs.
    NamedStep(std::string_view name, std::shared_ptr<const fg::Handler<I, O>> step)
        : name_(name), step_(std::move(step)) {}

    std::string_view name() const override { return name_; }
    boost::asio::awaitable<fg::Outcome<O>> handle(I input, fg::SharedRunContext context,
                                                  fg::AgentExecution& execution) const override {
        fg::Outcome<O> out = co_await step_->handle(std::move(input), std::move(context), execution);
        co_return out;
    }

private:
    // Only a view is kept, so the characters behind it must outlive the handler; both uses here
    // pass node_name constants.
    std::string_view name_;
    std::shared_ptr<const fg::Handler<I, O>> step_;
};

// Moves a concrete handler to the heap and returns it as its Handler base, with the input and
// output types read from T itself.
template <class T>
std::unique_ptr<fg::Handler<typename T::Input, typename T::Output>> boxed(T handler) {
    return std::make_unique<T>(std::move(handler));
}

using Built = std::expected<std::shared_ptr<const fg::CompiledGraph>, AgentError>;

}  // namespace

// A kind added here also needs a decision on has_image and keyed in build_supervisor_graph,
// because both are tested by exclusion.
bool is_supervisor_kind(AgentRole kind) {
    return kind == AgentRole::ui_builder_main || kind == AgentRole::dev_main || kind == AgentRole::vond_builder_main;
}

// The kind is checked in the other overload, so the default nodes are made even for a kind that is
// then refused.
Built build_supervisor_graph(AgentRole kind, std::shared_ptr<framework::agent::checkpoint::CheckpointStore> checkpoints) {
    return build_supervisor_graph(kind, std::move(checkpoints), default_supervisor_nodes());
}

Built build_supervisor_graph(AgentRole kind, std::shared_ptr<framework::agent::checkpoint::CheckpointStore>,
                             SupervisorNodes nodes) {
    if (!is_supervisor_kind(kind))
        return std::unexpected(AgentError::internal("agent graph kind " + std::to_string(static_cast<int>(kind)) +
                                                    " is not a supervisor kind"));
    // For example, ui_builder_main gives has_image true and keyed false, dev_main gives false and
    // true, and vond_builder_main gives true for both.
    const bool has_image = kind != AgentRole::dev_main;
    const bool keyed = kind != AgentRole::ui_builder_main;

    fg::StateGraph graph;
    auto fail = [](fg::GraphError error) -> Built { return std::unexpected(AgentError(std::move(error))); };

    // Nodes, in registration order.
    auto idle = graph.add_node(boxed(IdleStateHandler()));
    // Each result is checked before the next step, because the handles are dereferenced further
    // down without another test.
    if (!idle) return fail(idle.error());
    // Stays empty for dev_main, which tells add_supervisor_routes to link idle straight to
    // planning; nodes.image_ocr is not read in that case.
    std::optional<fg::NodeHandle> image;
    if (has_image) {
        auto added = graph.add_node(boxed(ImageHandler(nodes.image_ocr)));
        if (!added) return fail(added.error());
        image = *added;
    }
    auto planning = graph.add_node(boxed(PlanningStateHandler(nodes.planning)));
    if (!planning) return fail(planning.error());
    auto agent_call = graph.add_node(
        boxed(NamedStep<CallAgent, AgentCallResult>(node_name::supervisor_agent_call, nodes.agent_call)));
    if (!agent_call) return fail(agent_call.error());
    auto tool_call = graph.add_node(boxed(ToolCallHandler(nodes.call_tool)));
    if (!tool_call) return fail(tool_call.error());
    auto shutdown = graph.add_node(boxed(ShutdownStateHandler()));
    if (!shutdown) return fail(shutdown.error());
    auto resume = graph.add_interrupt_node(make_resume_node(nodes.resume));
    if (!resume) return fail(resume.error());
    auto parallel_agent = graph.add_node(boxed(NamedStep<std::vector<CallAgent>, fg::NoValue>(
        node_name::supervisor_parallel_agent, nodes.parallel_agent_call)));
    if (!parallel_agent) return fail(parallel_agent.error());
    auto parallel_tool = graph.add_node(boxed(ParallelToolCallHandler(nodes.batch_toolcalls)));
    if (!parallel_tool) return fail(parallel_tool.error());
    auto dispatch = graph.add_node(boxed(DispatchHandler()));
    if (!dispatch) return fail(dispatch.error());

    // The run's checkpoint is written before each node that waits on the outside (the model, an
    // agent, a tool that may wait for the user), not after each node of a round.
    for (const fg::NodeHandle& waits : {*planning, *agent_call, *parallel_agent, *tool_call, *parallel_tool})
        graph.write_checkpoints_before(waits);

    // The edges and routers between them.
    SupervisorNodeHandles handles{*idle,     image,  *planning,       *agent_call,    *tool_call,
                                  *shutdown, *resume, *parallel_agent, *parallel_tool, *dispatch};
    // The handles above are filled by position and share one type, so a swapped pair would compile
    // and quietly misroute the run.
    if (auto routed = add_supervisor_routes(graph, handles, keyed); !routed) return fail(std::move(routed.error()));

    // Comes last because the graph is moved away here; no node, edge or checkpoint mark can be
    // added afterwards.
    auto compiled = fg::compile(std::move(graph));
    if (!compiled) return fail(std::move(compiled.error()));
    return std::make_shared<const fg::CompiledGraph>(std::move(*compiled));
}

}  // namespace corvo::agent_v3::supervisor
