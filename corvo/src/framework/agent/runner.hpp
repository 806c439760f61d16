#pragma once
// Executes one compiled graph for one execution: one node at a time from the node the graph state
// names, failures routed to the error node, a checkpoint after every step (a router's step only
// when events joined the state with it), suspension (with a saved checkpoint) when the next node is
// an interrupt node, and the stop token raced against every handler.
//
// The checkpoints of the steps are written behind them: the next step runs while one is written,
// and a checkpoint that waits is replaced by a newer one, so a burst of quick steps costs one write
// of the newest state. In a graph that marks the nodes its checkpoints are written before, the
// checkpoint of a step is due only when such a node runs next (or one is asked for); until then a
// newer one replaces it unwritten. The run ends only once the last one is written; an interrupt's
// checkpoint, and one of a large state, is written after any in flight and awaited.
//
// Run it on a strand (or a one-thread executor): inbound events are received beside the running
// step, and both touch the execution.

#include "framework/agent/context.hpp"
#include "framework/agent/execution.hpp"
#include "framework/agent/checkpoint/checkpoint.hpp"
#include "framework/graph/compiled_graph.hpp"

#include "corvo/base/cancellation.hpp"
#include "corvo/base/notifier.hpp"

#include <boost/asio/awaitable.hpp>

#include <deque>
#include <expected>
#include <memory>
#include <optional>

namespace corvo::framework::agent {

// The run's inbound events (the messages sent to its task); nothing once the source is closed.
class EventSource {
public:
    virtual ~EventSource() = default;
    virtual boost::asio::awaitable<std::optional<InputEvent>> next() = 0;
};

class AgentRunner {
public:
    AgentRunner(std::shared_ptr<const graph::CompiledGraph> graph, std::shared_ptr<checkpoint::CheckpointStore> store,
                AgentExecution execution, std::shared_ptr<RunContext> context, std::unique_ptr<EventSource> inbound,
                base::CancellationToken stop);

    // Runs until the queue is empty, an interrupt suspends the run or a step fails; failures are
    // reported as error events. Fails only when the start node cannot be found or the pending
    // interrupt cannot be turned into a graph value.
    boost::asio::awaitable<std::expected<void, AgentError>> run();

    AgentExecution& execution() { return execution_; }
    const AgentExecution& execution() const { return execution_; }

    checkpoint::CheckPoint build_checkpoint() const;

private:
    struct PendingStep {
        graph::NodeHandle node;
        graph::GraphValue input;
    };

    boost::asio::awaitable<std::expected<void, AgentError>> step();
    boost::asio::awaitable<std::expected<void, AgentError>> loop();
    boost::asio::awaitable<void> receive_events();
    boost::asio::awaitable<std::expected<graph::GraphValue, AgentError>> call_handler(const graph::NodeHandler& handler,
                                                                                   graph::GraphValue input);
    boost::asio::awaitable<std::expected<void, AgentError>> handle_interrupt(graph::GraphValue pending,
                                                                             std::string node_name);
    // The loop, then the writer told that no checkpoint follows.
    boost::asio::awaitable<std::expected<void, AgentError>> loop_then_last_checkpoint();
    // The checkpoint of now, to be written behind the running step (once due); one of a large
    // state is written before the loop goes on.
    boost::asio::awaitable<void> queue_checkpoint(bool due = true);
    // Whether the checkpoint of the state between two steps is to be written now.
    bool checkpoint_due() const;
    // Writes the queued checkpoints, the newest of them each time, until the loop has ended.
    boost::asio::awaitable<void> write_checkpoints();
    // Drops the queued checkpoint and waits for the one being written.
    boost::asio::awaitable<void> settle_checkpoints();

    void push_step(const graph::NodeHandle& node, graph::GraphValue input);
    void set_graph_state(std::string last, std::string next, graph::GraphValue input);
    void fail_node(std::uint32_t node, AgentError error);

    AgentExecution execution_;
    std::deque<PendingStep> queue_;
    std::shared_ptr<const graph::CompiledGraph> graph_;
    std::shared_ptr<checkpoint::CheckpointStore> store_;
    std::uint32_t error_node_;
    std::shared_ptr<RunContext> context_;
    std::unique_ptr<EventSource> inbound_;
    std::vector<InputEvent> buffered_;
    base::CancellationToken stop_;
    std::optional<checkpoint::CheckPoint> queued_checkpoint_;
    bool queued_due_ = false;  // the queued checkpoint is to be written, not only kept for the end
    bool run_checkpointed_ = false;  // a checkpoint of this run was due: the first one always is
    bool writing_checkpoint_ = false;
    bool last_step_routed_ = false;  // the last step was a router's decision
    bool loop_ended_ = false;
    base::Notifier checkpoint_wake_;
};

}  // namespace corvo::framework::agent
