#include "framework/agent/runner.hpp"

#include "corvo/base/trace.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvo::framework::agent {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using graph::GraphValue;
using graph::NodeKind;

AgentRunner::AgentRunner(std::shared_ptr<const graph::CompiledGraph> graph,
                         std::shared_ptr<checkpoint::CheckpointStore> store, AgentExecution execution,
                         std::shared_ptr<RunContext> context, std::unique_ptr<EventSource> inbound,
                         base::CancellationToken stop)
    : execution_(std::move(execution)),
      graph_(std::move(graph)),
      store_(std::move(store)),
      error_node_(graph_->error().index),
      context_(std::move(context)),
      inbound_(std::move(inbound)),
      stop_(std::move(stop)) {}

asio::awaitable<std::expected<void, AgentError>> AgentRunner::run() {
    auto start = graph_->node_by_name(execution_.graph_state.next_node_name);
    if (!start) co_return std::unexpected(graph::internal_error("can not find start node"));
    GraphValue input = execution_.graph_state.next_node_input;
    if (execution_.interrupt) {
        auto resumed = graph::to_graph_value(*execution_.interrupt);
        if (!resumed) co_return std::unexpected(std::move(resumed.error()));
        input = std::move(*resumed);
    }
    if (execution_.graph_state.last_node_name.empty()) {
        std::string name(graph_->node_name(start->index));
        set_graph_state(name, name, input);
    }
    push_step(*start, std::move(input));
    loop_ended_ = false;

    if (!inbound_) {
        std::expected<void, AgentError> ran = co_await (loop_then_last_checkpoint() && write_checkpoints());
        co_return ran;
    }
    // Inbound events are received beside the whole loop; the loop's end cancels the receiving.
    auto raced = co_await ((loop_then_last_checkpoint() || receive_events()) && write_checkpoints());
    if (raced.index() == 0) co_return std::get<0>(std::move(raced));
    co_return std::expected<void, AgentError>{};
}

asio::awaitable<std::expected<void, AgentError>> AgentRunner::loop_then_last_checkpoint() {
    std::expected<void, AgentError> ran = co_await loop();
    loop_ended_ = true;
    checkpoint_wake_.notify_all();
    co_return ran;
}

asio::awaitable<std::expected<void, AgentError>> AgentRunner::loop() {
    while (!queue_.empty()) {
        std::expected<void, AgentError> stepped = co_await step();
        // Events that arrived while the step ran go to the run state only now, so that none
        // changes it in the middle of a node.
        const bool received = !buffered_.empty();
        for (InputEvent& event : buffered_) execution_.run_state.message_queue.push_back(std::move(event));
        buffered_.clear();
        if (!stepped) {
            context_->emit_framework_event(RunErrorEvent{std::move(stepped.error()), execution_.run_state.turns});
            co_return std::expected<void, AgentError>{};
        }
        // A router only decides where the run goes, from the state the checkpoint before it holds:
        // a run resumed there decides the same again, so its step is not written unless events
        // joined the state meanwhile.
        const bool changed = !last_step_routed_ || received;
        const bool due = checkpoint_due();
        if (changed && execution_.graph_state.next_node_name != graph::error_node_name) {
            co_await queue_checkpoint(due);
        } else if (due && queued_checkpoint_ && !queued_due_) {
            queued_due_ = true;
            run_checkpointed_ = true;
            checkpoint_wake_.notify_all();
        }
        if (queue_.empty()) break;
        const graph::NodeData* next = graph_->node(queue_.front().node.index);
        if (next && next->kind == NodeKind::interrupt) {
            std::expected<void, AgentError> suspended =
                co_await handle_interrupt(queue_.front().input, std::string(next->name()));
            if (!suspended)
                context_->emit_framework_event(
                    RunErrorEvent{std::move(suspended.error()), execution_.run_state.turns});
            co_return std::expected<void, AgentError>{};
        }
    }
    co_return std::expected<void, AgentError>{};
}

// Serves checkpoint requests at once and keeps every other event for after the running step.
// Completes only by being cancelled when the loop ends.
asio::awaitable<void> AgentRunner::receive_events() {
    for (;;) {
        std::optional<InputEvent> event = co_await inbound_->next();
        if (!event) break;
        if (std::holds_alternative<task_message::SaveCheckpoint>(event->payload)) {
            co_await queue_checkpoint();
        } else {
            buffered_.push_back(std::move(*event));
        }
    }
    // The source is closed: from now on only the loop is awaited.
    asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<std::expected<void, AgentError>> AgentRunner::handle_interrupt(GraphValue pending,
                                                                               std::string node_name) {
    base::Span span("handle_interrupt");
    span.record("task_id", execution_.task_id);
    span.record("next_node_name", node_name);
    auto interrupt = graph::from_graph_value<Interrupt>(pending);
    if (!interrupt) co_return std::unexpected(std::move(interrupt.error()));
    std::optional<Interrupt> previous = std::exchange(execution_.interrupt, *interrupt);
    set_graph_state(execution_.graph_state.last_node_name, std::move(node_name), std::move(pending));
    // An earlier checkpoint still being written must not land after this one.
    co_await settle_checkpoints();
    std::expected<void, core::CheckpointError> saved = co_await store_->save(build_checkpoint());
    if (!saved) {
        // Not suspended: the run stays live and resumable from its last saved checkpoint.
        execution_.interrupt = std::move(previous);
        co_return std::unexpected(AgentError(std::move(saved.error())));
    }
    execution_.status = ExecutionStatus::Interrupted;
    context_->emit_framework_event(RunInterruptEvent{std::move(*interrupt)});
    co_return std::expected<void, AgentError>{};
}

namespace {

// The bytes of text the messages hold: what writing a checkpoint of them takes, roughly.
std::size_t text_bytes(const std::vector<Message>& messages) {
    std::size_t bytes = 0;
    const auto parts = [&bytes](const std::vector<ContentPart>& content) {
        for (const auto& part : content)
            if (const auto* text = std::get_if<content_part::Text>(&part)) bytes += text->value->size();
    };
    for (const auto& m : messages) {
        if (const auto* tool = std::get_if<ToolMessage>(&m)) {
            if (const auto* result = tool->result->if_string()) bytes += result->size();
            continue;
        }
        std::visit(
            [&parts](const auto& message) {
                if constexpr (requires { message.content; }) parts(message.content);
            },
            static_cast<const message::Variant&>(m));
    }
    return bytes;
}

// A state this large is written before the next step runs, so that its write and that step's
// work never hold their copies of it at once.
constexpr std::size_t large_state_bytes = 1024 * 1024;

}  // namespace

bool AgentRunner::checkpoint_due() const {
    return !graph_->marks_checkpoints() || !run_checkpointed_ || queue_.empty() ||
           graph_->writes_checkpoint_before(queue_.front().node.index);
}

asio::awaitable<void> AgentRunner::queue_checkpoint(bool due) {
    if (text_bytes(execution_.run_state.messages) + text_bytes(execution_.initial_messages) >= large_state_bytes) {
        co_await settle_checkpoints();
        std::expected<void, core::CheckpointError> saved = co_await store_->save(build_checkpoint());
        log_checkpoint_result(saved);
        co_return;
    }
    queued_checkpoint_ = build_checkpoint();
    queued_due_ = queued_due_ || due;
    if (!queued_due_) co_return;
    run_checkpointed_ = true;
    checkpoint_wake_.notify_all();
}

asio::awaitable<void> AgentRunner::write_checkpoints() {
    for (;;) {
        if (queued_checkpoint_ && (queued_due_ || loop_ended_)) {
            checkpoint::CheckPoint next = std::move(*queued_checkpoint_);
            queued_checkpoint_.reset();
            queued_due_ = false;
            writing_checkpoint_ = true;
            std::expected<void, core::CheckpointError> saved = co_await store_->save(std::move(next));
            writing_checkpoint_ = false;
            log_checkpoint_result(saved);
            checkpoint_wake_.notify_all();
            continue;
        }
        if (loop_ended_) co_return;
        co_await checkpoint_wake_.wait();
    }
}

asio::awaitable<void> AgentRunner::settle_checkpoints() {
    queued_checkpoint_.reset();
    queued_due_ = false;
    while (writing_checkpoint_) co_await checkpoint_wake_.wait();
}

void AgentRunner::push_step(const graph::NodeHandle& node, GraphValue input) {
    queue_.push_back(PendingStep{node, std::move(input)});
}

void AgentRunner::set_graph_state(std::string last, std::string next, GraphValue input) {
    execution_.graph_state = GraphState{std::move(last), std::move(next), std::move(input)};
}

checkpoint::CheckPoint AgentRunner::build_checkpoint() const {
    auto session = execution_.session.get();
    return checkpoint::CheckPoint{
        session->session_id,
        session->message_id,
        session->user_message_id,
        execution_.task_id,
        execution_.run_state,
        execution_.graph_state,
        execution_.config,
        execution_.interrupt,
        execution_.initial_messages,
        execution_.history_pendings,
        execution_.history_pending_results,
        execution_.agent_calls,
        execution_.sub_agent_call_description,
    };
}

}  // namespace corvo::framework::agent
