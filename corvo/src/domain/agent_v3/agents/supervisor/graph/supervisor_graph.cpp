#include "domain/agent_v3/agents/supervisor/graph/supervisor_graph.hpp"

#include "domain/agent_v3/agents/subagent/call_tool/tool_call_handler.hpp"
#include "domain/agent_v3/agents/subagent/graph/agent_graph.hpp"
#include "domain/agent_v3/agents/subagent/resume/resume_handler.hpp"
#include "domain/agent_v3/agents/supervisor/agent/agent_call.hpp"
#include "domain/agent_v3/agents/supervisor/dispatch/dispatch_handler.hpp"
#include "domain/agent_v3/agents/supervisor/parallel_agent/parallel_agent_call.hpp"
#include "domain/agent_v3/agents/supervisor/idle/idle_state_handler.hpp"
#include "domain/agent_v3/agents/supervisor/shutdown/shutdown_state_handler.hpp"
#include "domain/agent_v3/types/node_routes.hpp"
#include "framework/agent/context.hpp"
#include "framework/graph/builtin_nodes.hpp"
#include "framework/graph/route_builder.hpp"
#include "framework/graph/router.hpp"

namespace corvo::agent_v3::supervisor {

namespace fg = framework::graph;
using framework::core::AgentError;
using workflow::AgentRole;

namespace {

// A delegate registered under the node name of its place.
template <class I, class O>
class NamedStep final : public fg::Handler<I, O> {
public:
    NamedStep(std::string_view name, std::shared_ptr<const fg::Handler<I, O>> step)
        : name_(name), step_(std::move(step)) {}

    std::string_view name() const override { return name_; }
    boost::asio::awaitable<fg::Outcome<O>> handle(I input, fg::SharedRunContext context,
                                                  fg::AgentExecution& execution) const override {
        fg::Outcome<O> out = co_await step_->handle(std::move(input), std::move(context), execution);
        co_return out;
    }

private:
    std::string_view name_;
    std::shared_ptr<const fg::Handler<I, O>> step_;
};

// The OCR model side the run's registry holds (the composition root puts it there); without one
// the switch is off.
class RegisteredOcr final : public ImageOcr {
public:
    boost::asio::awaitable<bool> enable_image_ocr(fg::SharedRunContext context) const override {
        auto ocr = registered(context);
        if (!ocr) co_return false;
        co_return co_await ocr->enable_image_ocr(std::move(context));
    }
    boost::asio::awaitable<std::expected<std::optional<std::string>, AgentError>> read_images(
        fg::SharedRunContext context, std::vector<chat::ImagePart> images) const override {
        auto ocr = registered(context);
        if (!ocr) co_return std::optional<std::string>();
        co_return co_await ocr->read_images(std::move(context), std::move(images));
    }

private:
    static std::shared_ptr<const ImageOcr> registered(const fg::SharedRunContext& context) {
        if (!context || !context->registry()) return nullptr;
        const auto* found = context->registry()->try_get_global<std::shared_ptr<const ImageOcr>>();
        return found ? *found : nullptr;
    }
};

template <class T>
std::unique_ptr<fg::Handler<typename T::Input, typename T::Output>> boxed(T handler) {
    return std::make_unique<T>(std::move(handler));
}

using Built = std::expected<std::shared_ptr<const fg::CompiledGraph>, AgentError>;

}  // namespace

SupervisorNodes default_supervisor_nodes() {
    SupervisorNodes nodes;
    nodes.planning = std::shared_ptr<const PlanningStep>(agents::subagent::default_planning_node());
    nodes.call_tool = std::make_shared<agents::subagent::call_tool::ToolCallHandler>();
    nodes.agent_call = std::make_shared<AgentCallHandler>();
    nodes.parallel_agent_call = std::make_shared<ParallelAgentCallHandler>();
    nodes.batch_toolcalls = registry_batch_runner();
    nodes.image_ocr = std::make_shared<RegisteredOcr>();
    nodes.resume = agents::subagent::resume::resume_interrupt;
    return nodes;
}

bool is_supervisor_kind(AgentRole kind) {
    return kind == AgentRole::ui_builder_main || kind == AgentRole::dev_main || kind == AgentRole::vond_builder_main;
}

Built build_supervisor_graph(AgentRole kind, std::shared_ptr<framework::agent::checkpoint::CheckpointStore> checkpoints) {
    return build_supervisor_graph(kind, std::move(checkpoints), default_supervisor_nodes());
}

Built build_supervisor_graph(AgentRole kind, std::shared_ptr<framework::agent::checkpoint::CheckpointStore>,
                             SupervisorNodes nodes) {
    if (!is_supervisor_kind(kind))
        return std::unexpected(AgentError::internal("agent graph kind " + std::to_string(static_cast<int>(kind)) +
                                                    " is not a supervisor kind"));
    const bool has_image = kind != AgentRole::dev_main;
    const bool keyed = kind != AgentRole::ui_builder_main;

    fg::StateGraph graph;
    auto fail = [](fg::GraphError error) -> Built { return std::unexpected(AgentError(std::move(error))); };

    // Nodes, in registration order.
    auto idle = graph.add_node(boxed(IdleStateHandler()));
    if (!idle) return fail(idle.error());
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

    auto check = [](std::expected<void, fg::GraphError> done) -> std::optional<fg::GraphError> {
        if (done) return std::nullopt;
        return std::move(done.error());
    };
    std::optional<fg::GraphError> error;

    // 1, 2: idle -> (image ->) planning.
    if (image) {
        if ((error = check(graph.add_edge(*idle, *image)))) return fail(*error);
        if ((error = check(graph.add_edge(*image, *planning)))) return fail(*error);
    } else if ((error = check(graph.add_edge(*idle, *planning)))) {
        return fail(*error);
    }

    // 3: the tool call's finish router with planning as its default (ui_builder_main only).
    if (!keyed) {
        fg::RouteBuilder<ToolCallHandlerResult> should_finish(graph, "should_finish");
        should_finish.set_source(*tool_call)
            .add_route([](const auto& e, const auto& r) { return routes::interrupt_route(e, r); }, *resume)
            .add_route([](const auto& e, const auto& r) { return routes::finished_call_route(e, r); }, *shutdown)
            .set_default(*planning);
        if ((error = check(std::move(should_finish).add_router()))) return fail(*error);
    }

    // 4: after a model turn.
    {
        fg::RouteBuilder<PlanningResult> should_call_agent(graph, "should_call_agent");
        should_call_agent.set_source(*planning)
            .add_route([](const auto& e, const auto& r) { return routes::pending_tool_call_route(e, r); }, *dispatch)
            .add_route([](const auto& e, const auto& r) { return routes::interrupt_route(e, r); }, *resume)
            .set_default(*planning);
        if ((error = check(std::move(should_call_agent).add_router()))) return fail(*error);
    }

    // 5: the dispatch's choice.
    {
        fg::RouteBuilder<DispatchResult> dispatch_toolcall(graph, "dispatch_toolcall");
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
        agent_call_router.set_source(*agent_call)
            .add_route([](const auto& e, const auto& r) { return routes::finished_route(e, r); }, *dispatch)
            .add_route([](const auto& e, const auto& r) { return routes::interrupt_route(e, r); }, *resume)
            .set_default(*dispatch);
        if ((error = check(std::move(agent_call_router).add_router()))) return fail(*error);
    }

    // 7: after a single tool call; dev_main and vond_builder_main also end at an accepted plan exit.
    {
        fg::RouteBuilder<ToolCallHandlerResult> call_tool(graph, "call_tool");
        call_tool.set_source(*tool_call).add_route(
            [](const auto& e, const auto& r) { return routes::interrupt_route(e, r); }, *resume);
        if (keyed)
            call_tool.add_route([](const auto& e, const auto& r) { return routes::plan_exit_route(e, r); }, *shutdown);
        call_tool.add_route([](const auto& e, const auto& r) { return routes::finished_call_route(e, r); }, *shutdown)
            .set_default(*dispatch);
        if ((error = check(std::move(call_tool).add_router()))) return fail(*error);
    }

    // 8, 9: batches go back to dispatch.
    if ((error = check(graph.add_edge(*parallel_agent, *dispatch)))) return fail(*error);
    if ((error = check(graph.add_edge(*parallel_tool, *dispatch)))) return fail(*error);

    // 10: where a sub-agent call's outcome leads.
    if (!keyed) {
        fg::RouteBuilder<AgentCallResult> wait_or_finish(graph, "wait_or_finish");
        wait_or_finish.set_source(*agent_call)
            .add_route([](const auto& e, const auto& r) { return routes::finished_call_route(e, r); }, *tool_call)
            .add_route([](const auto& e, const auto& r) { return routes::replan_route(e, r); }, *planning)
            .add_route([](const auto& e, const auto& r) { return routes::interrupt_route(e, r); }, *resume)
            .set_default(*shutdown);
        if ((error = check(std::move(wait_or_finish).add_router()))) return fail(*error);
    } else {
        std::function<fg::BranchChoice(const AgentCallResult&)> choose = routes::agent_call_branch;
        if ((error = check(fg::add_branch_router<AgentCallResult>(
                 graph, "wait_or_finish", *agent_call, {*shutdown, *tool_call, *planning, *shutdown, *resume},
                 std::move(choose)))))
            return fail(*error);
    }

    // 11: how an answered interrupt goes on.
    if (!keyed) {
        fg::RouteBuilder<InterruptResult> resume_router(graph, "resume");
        resume_router.set_source(*resume)
            .add_route([](const auto& e, const auto& r) { return routes::tool_route(e, r); }, *tool_call)
            .add_route([](const auto& e, const auto& r) { return routes::agent_route(e, r); }, *agent_call)
            .add_route([](const auto& e, const auto& r) { return routes::replan_route(e, r); }, *planning)
            .set_default(*shutdown);
        if ((error = check(std::move(resume_router).add_router()))) return fail(*error);
    } else {
        std::function<fg::BranchChoice(const InterruptResult&)> choose = routes::interrupt_branch_agent_first;
        if ((error = check(fg::add_branch_router<InterruptResult>(
                 graph, "resume", *resume, {*agent_call, *tool_call, *planning, *shutdown, *shutdown},
                 std::move(choose)))))
            return fail(*error);
    }

    auto compiled = fg::compile(std::move(graph));
    if (!compiled) return fail(std::move(compiled.error()));
    return std::make_shared<const fg::CompiledGraph>(std::move(*compiled));
}

}  // namespace corvo::agent_v3::supervisor
