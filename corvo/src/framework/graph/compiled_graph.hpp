#pragma once
// The immutable graph a runner executes: the builder's nodes and edges plus the builtin
// "__START__", "__END__" and "__ERROR__" nodes. Shared by every run of it.

#include "framework/graph/state_graph.hpp"

#include <memory>
#include <optional>
#include <string_view>

namespace corvo::framework::agent::checkpoint {
class CheckpointStore;
}

namespace corvo::framework::graph {

inline constexpr std::string_view start_node_name = "__START__";
inline constexpr std::string_view end_node_name = "__END__";
inline constexpr std::string_view error_node_name = "__ERROR__";
inline constexpr std::string_view interrupt_node_name = "__INTERRUPT__";

class CompiledGraph {
public:
    // A handler or interrupt node's declared identities; a router's input and the router output.
    std::optional<NodeHandle> node_by_name(std::string_view name) const;
    const NodeHandle& start() const { return start_; }
    // The destination of the node's newest outgoing edge that is not an error edge; both
    // identities of the handle are that destination's input.
    std::optional<NodeHandle> next(std::uint32_t index) const;
    std::string_view node_name(std::uint32_t index) const;
    const NodeHandle& end() const { return end_; }
    const NodeHandle& error() const { return error_; }
    const NodeData* node(std::uint32_t index) const;
    // Whether some node has its run's checkpoints written before it, and whether this one does.
    bool marks_checkpoints() const { return marks_checkpoints_; }
    bool writes_checkpoint_before(std::uint32_t index) const;

    const std::string& name() const { return name_; }
    const GraphStore& store() const { return store_; }

    // The checkpoint provider attached when the graph was assembled; null when none was.
    const std::shared_ptr<agent::checkpoint::CheckpointStore>& checkpoint_provider() const { return checkpoints_; }
    void set_checkpoint_provider(std::shared_ptr<agent::checkpoint::CheckpointStore> checkpoints) {
        checkpoints_ = std::move(checkpoints);
    }

private:
    friend std::expected<CompiledGraph, GraphError> compile(StateGraph graph);
    CompiledGraph(GraphStore store, std::string name, NameIndex names, NodeHandle start, NodeHandle end,
                  NodeHandle error)
        : store_(std::move(store)),
          name_(std::move(name)),
          names_(std::move(names)),
          start_(start),
          end_(end),
          error_(error) {}

    GraphStore store_;
    std::string name_;
    NameIndex names_;
    NodeHandle start_;
    NodeHandle end_;
    NodeHandle error_;
    bool marks_checkpoints_ = false;
    std::shared_ptr<agent::checkpoint::CheckpointStore> checkpoints_;
};

// Checks the graph's shape (one source; no isolated node unless it is the only one), then adds
// the builtins: START before the source, END after every sink, an error edge from every node to
// ERROR.
std::expected<CompiledGraph, GraphError> compile(StateGraph graph);

}  // namespace corvo::framework::graph
