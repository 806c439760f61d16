/*
 * Builds a graph of named nodes and typed edges, then turns it into a runnable one. Nodes and
 * edges sit in two growing vectors and refer to each other by position, so an index stays valid
 * while a pointer to a node may not. Names are claimed as nodes are inserted, and edges are
 * checked by type as they are drawn. Compiling looks for the single entry node, attaches the
 * builtin start, end and error nodes around the user's nodes, and moves the store into the result,
 * which later lookups read.
 */
#include "framework/graph/builtin_nodes.hpp"
#include "framework/graph/compiled_graph.hpp"
#include "framework/graph/state_graph.hpp"
#include "framework/type_registry.hpp"

#include <vector>

namespace corvo::framework::graph {

std::string TypeId::name() const { return type_display_name(*info_); }

std::string TypeId::debug() const { return "TypeId(\"" + name() + "\")"; }

std::string index_text(std::uint32_t index) { return "NodeIndex(" + std::to_string(index) + ")"; }

// Route-list routers use this text both as the branch key and in their decisions, so the two must
// come from the same function: a target at index 3 is keyed "NodeIndex(3)".
std::string index_key(std::uint32_t index) { return index_text(index); }

std::string_view NodeData::name() const {
    // The content is either a handler or a router, so when there is no handler the router pointer
    // can be dereferenced.
    if (const auto* h = handler()) return h->handler->name();
    return router()->name;
}

TypeId NodeData::input() const {
    if (const auto* h = handler()) return h->input;
    return router()->input;
}

TypeId NodeData::output() const {
    if (const auto* h = handler()) return h->output;
    return router_output_id();
}

std::uint32_t GraphStore::add_node(NodeData data) {
    nodes_.push_back(Node{std::move(data)});
    return static_cast<std::uint32_t>(nodes_.size() - 1);
}

std::uint32_t GraphStore::add_edge(std::uint32_t source, std::uint32_t target, EdgeData data) {
    auto index = static_cast<std::uint32_t>(edges_.size());
    // The new edge takes over the old chain heads before the two lines below replace them. If a
    // node gets edge 0 and then edge 1, its first_out is 1, edge 1 leads to edge 0, and edge 0
    // ends the chain with no_index. Neither endpoint is range-checked, so both nodes must exist
    // already.
    edges_.push_back(Edge{std::move(data), source, target, nodes_[source].first_out, nodes_[target].first_in});
    nodes_[source].first_out = index;
    nodes_[target].first_in = index;
    return index;
}

std::size_t GraphStore::outgoing_count(std::uint32_t node) const {
    std::size_t n = 0;
    for (std::uint32_t e = nodes_[node].first_out; e != no_index; e = edges_[e].next_out) ++n;
    return n;
}

std::size_t GraphStore::incoming_count(std::uint32_t node) const {
    std::size_t n = 0;
    for (std::uint32_t e = nodes_[node].first_in; e != no_index; e = edges_[e].next_in) ++n;
    return n;
}

std::expected<NodeHandle, GraphError> StateGraph::insert_node(NodeData data) {
    // The name is copied out because the data that owns it moves into the store before the name is
    // recorded.
    std::string name(data.name());
    if (names_.contains(name)) return std::unexpected(duplicate_node_name(std::move(name)));
    // Both types are read while the data is still here; the 0 only holds the place until the store
    // assigns the real index.
    NodeHandle handle{data.input(), data.output(), 0};
    handle.index = store_.add_node(std::move(data));
    names_.emplace(std::move(name), handle.index);
    return handle;
}

std::expected<void, GraphError> StateGraph::add_edge(const NodeHandle& source, const NodeHandle& destination) {
    // Types must be identical, with no conversion and no exception for GraphValue. Edges that
    // cannot meet this, such as those of routers and of the builtin nodes, are put into the store
    // directly.
    if (!(source.output == destination.input)) {
        return std::unexpected(type_mismatch("source(" + std::string(node_name(source.index)) + ") output type " +
                                             source.output.debug() + " does not match destination(" +
                                             std::string(node_name(destination.index)) + ") input type " +
                                             destination.input.debug()));
    }
    store_.add_edge(source.index, destination.index,
                    EdgeData{EdgeKind::plain, {}, source.output, destination.input});
    return {};
}

std::optional<std::uint32_t> StateGraph::index_of(std::string_view name) const {
    auto it = names_.find(name);
    if (it == names_.end()) return std::nullopt;
    return it->second;
}

std::string_view StateGraph::node_name(std::uint32_t index) const { return store_.node(index)->data.name(); }

// The graph is taken by value and consumed, so a failed compile does not hand it back to a caller
// that moved it in.
std::expected<CompiledGraph, GraphError> compile(StateGraph graph) {
    GraphStore& store = graph.store_;
    // Taken before the builtin nodes are added, so the loops bounded by it cover the user's nodes
    // alone.
    const auto count = static_cast<std::uint32_t>(store.node_count());
    if (count == 0) return std::unexpected(empty_graph());

    std::vector<std::uint32_t> sources;
    std::vector<std::uint32_t> sinks;
    for (std::uint32_t i = 0; i < count; ++i) {
        bool in = store.incoming_count(i) > 0;
        bool out = store.outgoing_count(i) > 0;
        // Nodes with edges on both sides are inner nodes. In A -> B -> C, A becomes the source, C
        // the sink, and B is passed over.
        if (in && out) continue;
        if (in) {
            sinks.push_back(i);
        } else if (out) {
            sources.push_back(i);
        } else if (count == 1) {
            // A lone node without edges is both entry and exit; in a larger graph the same node
            // would be unreachable and is refused.
            sources.push_back(i);
            sinks.push_back(i);
        } else {
            return std::unexpected(isolated_nodes(index_text(i)));
        }
    }
    // This happens when every node has an incoming edge, as in the cycle A -> B -> A or a single
    // node linked to itself.
    if (sources.empty()) return std::unexpected(no_start_node());
    if (sources.size() > 1) return std::unexpected(multiple_start_nodes());

    // The builtin nodes pass through the same name check, so a user node that already holds one of
    // their names makes compile fail here or at the later insertions.
    auto start = graph.add_node(std::unique_ptr<Handler<GraphValue, GraphValue>>(std::make_unique<StartHandler>()));
    if (!start) return std::unexpected(std::move(start.error()));
    // Looked up only after the start node is in, since adding a node may reallocate the vector and
    // leave earlier pointers dangling.
    const auto* source = store.node(sources.front());
    if (!source) return std::unexpected(node_not_found("Start node(" + index_text(sources.front()) + ") not found"));
    store.add_edge(start->index, sources.front(),
                   EdgeData{EdgeKind::plain, {}, graph_value_id(), source->data.input()});

    auto end = graph.add_node(
        std::unique_ptr<Handler<GraphValue, GraphValue>>(std::make_unique<EndHandler>(std::move(graph.end_hook_))));
    if (!end) return std::unexpected(std::move(end.error()));
    // Several sinks may all lead to the end node. Their own output types are recorded on the
    // edges, while the end node accepts any graph value.
    for (std::uint32_t sink : sinks) {
        const auto* node = store.node(sink);
        if (!node) return std::unexpected(node_not_found("End node(" + index_text(sink) + ") not found"));
        store.add_edge(sink, end->index, EdgeData{EdgeKind::plain, {}, node->data.output(), graph_value_id()});
    }

    auto error = graph.add_node(
        std::unique_ptr<Handler<AgentError, NoValue>>(std::make_unique<ErrorHandler>(std::move(graph.error_hook_))));
    if (!error) return std::unexpected(std::move(error.error()));
    // Error edges come after sources and sinks are settled; drawn earlier, they would give every
    // node an outgoing edge and no sink would be found. The start, end and error nodes get none
    // themselves.
    for (std::uint32_t i = 0; i < count; ++i) {
        const auto* node = store.node(i);
        if (!node) return std::unexpected(node_not_found("Error node(" + index_text(i) + ") not found"));
        store.add_edge(i, error->index, EdgeData{EdgeKind::error, {}, node->data.output(), error->input});
    }

    CompiledGraph compiled(std::move(graph.store_), std::move(graph.name_), std::move(graph.names_), *start, *end,
                           *error);
    for (std::uint32_t i = 0; i < compiled.store_.node_count(); ++i)
        if (compiled.store_.node(i)->checkpoint_before) compiled.marks_checkpoints_ = true;
    return compiled;
}

bool CompiledGraph::writes_checkpoint_before(std::uint32_t index) const {
    const auto* slot = store_.node(index);
    return slot && slot->checkpoint_before;
}

void StateGraph::write_checkpoints_before(const NodeHandle& node) {
    if (auto* slot = store_.node(node.index)) slot->checkpoint_before = true;
}

std::optional<NodeHandle> CompiledGraph::node_by_name(std::string_view name) const {
    auto it = names_.find(name);
    if (it == names_.end()) return std::nullopt;
    const auto& data = store_.node(it->second)->data;
    return NodeHandle{data.input(), data.output(), it->second};
}

std::optional<NodeHandle> CompiledGraph::next(std::uint32_t index) const {
    // The edge walk below indexes the node vector unchecked, so an unknown index has to be turned
    // away first.
    if (!store_.node(index)) return std::nullopt;
    std::optional<NodeHandle> found;
    store_.for_each_outgoing(index, [&](const GraphStore::Edge& edge) {
        // Returning true continues the walk. Compile adds error edges last, so they come first in
        // the chain and must be skipped to reach the newest ordinary or keyed edge.
        if (edge.data.kind == EdgeKind::error) return true;
        found = NodeHandle{edge.data.target_input, edge.data.target_input, edge.target};
        return false;
    });
    return found;
}

std::string_view CompiledGraph::node_name(std::uint32_t index) const { return store_.node(index)->data.name(); }

const NodeData* CompiledGraph::node(std::uint32_t index) const {
    const auto* slot = store_.node(index);
    return slot ? &slot->data : nullptr;
}

std::string_view StartHandler::name() const { return start_node_name; }

boost::asio::awaitable<Outcome<GraphValue>> StartHandler::handle(GraphValue input, SharedRunContext,
                                                                 AgentExecution&) const {
    co_return std::move(input);
}

std::string_view EndHandler::name() const { return end_node_name; }

boost::asio::awaitable<Outcome<GraphValue>> EndHandler::handle(GraphValue input, SharedRunContext context,
                                                               AgentExecution& execution) const {
    if (!hook_) co_return std::move(input);
    // The hook receives its own copy of the value, which leaves the original to be returned
    // unchanged. If the hook fails, its error becomes the node's result in place of the value.
    Outcome<void> hooked = co_await hook_->run(std::move(context), execution, input);
    if (!hooked) co_return std::unexpected(std::move(hooked.error()));
    co_return std::move(input);
}

std::string_view ErrorHandler::name() const { return error_node_name; }

boost::asio::awaitable<Outcome<NoValue>> ErrorHandler::handle(AgentError input, SharedRunContext context,
                                                              AgentExecution& execution) const {
    // Without a hook the routed error ends here and the node succeeds with NoValue; with one, the
    // node fails only if the hook does.
    if (!hook_) co_return NoValue{};
    Outcome<void> hooked = co_await hook_->run(std::move(context), execution, input);
    if (!hooked) co_return std::unexpected(std::move(hooked.error()));
    co_return NoValue{};
}

}  // namespace corvo::framework::graph
