// The runner's step: a router's decision or the node's handler, and the routing of a failed node
// to the error node.
#include "framework/agent/runner.hpp"

#include "corvo/base/log.hpp"
#include "corvo/base/trace.hpp"

namespace corvo::framework::agent {

namespace asio = boost::asio;
using graph::GraphValue;

asio::awaitable<std::expected<void, AgentError>> AgentRunner::step() {
    base::Span span("step");
    span.record("task_id", execution_.task_id);
    PendingStep current = std::move(queue_.front());
    queue_.pop_front();
    const std::uint32_t index = current.node.index;
    const graph::NodeData* node = graph_->node(index);
    if (!node) co_return std::unexpected(graph::transition_error("failed to get current node"));
    const std::string_view name = node->name();
    const bool stopping = execution_.status != ExecutionStatus::Canceled && stop_.is_cancelled();
    last_step_routed_ = false;

    if (const graph::GraphRouter* router = node->router(); router && !stopping) {
        graph::Outcome<graph::RouteDecision> decision = router->route(context_, execution_, current.input);
        if (!decision) co_return std::unexpected(std::move(decision.error()));
        auto branch = router->branches.find(decision->key);
        // The branch table is built from the same targets as the decisions.
        if (branch == router->branches.end()) co_return std::unexpected(graph::internal_error("no edge for this key"));
        const std::string_view target_name = graph_->node_name(branch->second.index);
        auto target = graph_->node_by_name(target_name);
        if (!target) co_return std::unexpected(graph::internal_error("can not find node"));
        set_graph_state(std::string(name), std::string(target_name), decision->value);
        push_step(*target, std::move(decision->value));
        last_step_routed_ = true;
        co_return std::expected<void, AgentError>{};
    }

    std::expected<GraphValue, AgentError> output;
    if (const auto* handler = node->handler()) {
        output = co_await call_handler(*handler->handler, std::move(current.input));
    } else {
        CORVO_LOG_WARN("task runner canceled");
        (void)execution_.cancel();
        output = std::unexpected(AgentError(core::agent_error::TaskCanceled{}));
    }
    if (!output) {
        fail_node(index, std::move(output.error()));
        co_return std::expected<void, AgentError>{};
    }
    if (auto next = graph_->next(index)) {
        set_graph_state(std::string(name), std::string(graph_->node_name(next->index)), *output);
        push_step(*next, std::move(*output));
    } else if (index != error_node_) {
        const RunState& state = execution_.run_state;
        RunCompletedEvent completed;
        completed.output = std::move(*output);
        completed.handoff_messages = state.handoff_messages;
        completed.message_queue = state.message_queue;
        completed.artifacts = state.artifacts;
        completed.agent_run_id = context_->agent_run_id();
        completed.turns = state.turns;
        context_->emit_framework_event(std::move(completed));
    }
    co_return std::expected<void, AgentError>{};
}

void AgentRunner::fail_node(std::uint32_t node, AgentError error) {
    execution_.run_state.error = error;
    if (node != error_node_) {
        auto value = graph::to_graph_value(error);
        if (value) {
            set_graph_state(std::string(graph_->node_name(node)), std::string(graph::error_node_name), *value);
            push_step(graph_->error(), std::move(*value));
        } else {
            CORVO_LOG_ERROR("[AgentRunner] error not routed to the error node: {}", value.error().text());
        }
    }
    context_->emit_framework_event(RunErrorEvent{std::move(error), execution_.run_state.turns});
}

}  // namespace corvo::framework::agent
