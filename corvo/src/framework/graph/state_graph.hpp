#pragma once
// The graph builder: named nodes carrying handlers or routers, and edges drawn under a type check.
// `compile` (compiled_graph.hpp) adds the builtin start, end and error nodes and freezes it.

#include "framework/graph/graph_router.hpp"
#include "framework/graph/node_handler.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace corvo::framework::graph {

inline constexpr std::uint32_t no_index = std::numeric_limits<std::uint32_t>::max();

struct NodeHandle {
    TypeId input;
    TypeId output;
    std::uint32_t index;
};

struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using NameIndex = std::unordered_map<std::string, std::uint32_t, NameHash, std::equal_to<>>;

enum class NodeKind { handler, interrupt, router };

struct HandlerNodeData {
    std::unique_ptr<NodeHandler> handler;
    TypeId input;
    TypeId output;
};

struct NodeData {
    NodeKind kind;
    std::variant<HandlerNodeData, GraphRouter> content;

    std::string_view name() const;
    TypeId input() const;
    TypeId output() const;
    const HandlerNodeData* handler() const { return std::get_if<HandlerNodeData>(&content); }
    const GraphRouter* router() const { return std::get_if<GraphRouter>(&content); }
};

enum class EdgeKind { plain, error, keyed };

struct EdgeData {
    EdgeKind kind;
    std::string key;  // keyed edges only
    TypeId source_output;
    TypeId target_input;
};

// What the end node's hook sees: the graph's final value; it cannot change it.
class EndHook {
public:
    virtual ~EndHook() = default;
    virtual boost::asio::awaitable<Outcome<void>> run(SharedRunContext context, AgentExecution& execution,
                                                      GraphValue output) const = 0;
};

// What the error node's hook sees: the error routed to it.
class ErrorHook {
public:
    virtual ~ErrorHook() = default;
    virtual boost::asio::awaitable<Outcome<void>> run(SharedRunContext context, AgentExecution& execution,
                                                      AgentError error) const = 0;
};

// Nodes and edges with stable indices. The outgoing (incoming) edges of a node are chained from
// the newest to the oldest.
class GraphStore {
public:
    struct Node {
        NodeData data;
        std::uint32_t first_out = no_index;
        std::uint32_t first_in = no_index;
        bool checkpoint_before = false;  // see StateGraph::write_checkpoints_before
    };
    struct Edge {
        EdgeData data;
        std::uint32_t source;
        std::uint32_t target;
        std::uint32_t next_out;
        std::uint32_t next_in;
    };

    std::uint32_t add_node(NodeData data);
    std::uint32_t add_edge(std::uint32_t source, std::uint32_t target, EdgeData data);

    const Node* node(std::uint32_t index) const { return index < nodes_.size() ? &nodes_[index] : nullptr; }
    Node* node(std::uint32_t index) { return index < nodes_.size() ? &nodes_[index] : nullptr; }
    const Edge& edge(std::uint32_t index) const { return edges_[index]; }
    std::size_t node_count() const { return nodes_.size(); }
    std::size_t edge_count() const { return edges_.size(); }

    template <class F>
    void for_each_outgoing(std::uint32_t node, F&& f) const {
        for (std::uint32_t e = nodes_[node].first_out; e != no_index; e = edges_[e].next_out)
            if (!f(edges_[e])) return;
    }
    std::size_t outgoing_count(std::uint32_t node) const;
    std::size_t incoming_count(std::uint32_t node) const;

private:
    std::vector<Node> nodes_;
    std::vector<Edge> edges_;
};

class StateGraph {
public:
    StateGraph() = default;
    StateGraph(StateGraph&&) noexcept = default;
    StateGraph& operator=(StateGraph&&) noexcept = default;

    const std::string& name() const { return name_; }
    void set_name(std::string name) { name_ = std::move(name); }

    // A node for the handler; fails with DuplicateNodeName when its name is taken.
    template <class I, class O>
    std::expected<NodeHandle, GraphError> add_node(std::unique_ptr<Handler<I, O>> handler,
                                                   NodeKind kind = NodeKind::handler) {
        HandlerNodeData data{std::make_unique<HandlerNode<I, O>>(std::move(handler)), TypeId::of<I>(),
                             TypeId::of<O>()};
        return insert_node(NodeData{kind, std::move(data)});
    }
    template <class H>
        requires requires { typename H::Input; }
    std::expected<NodeHandle, GraphError> add_node(H handler = {}) {
        using Base = Handler<typename H::Input, typename H::Output>;
        return add_node(std::unique_ptr<Base>(std::make_unique<H>(std::move(handler))));
    }
    // The agent's "__INTERRUPT__" node, which the runner suspends at.
    template <class H>
    std::expected<NodeHandle, GraphError> add_interrupt_node(H handler) {
        using Base = Handler<typename H::Input, typename H::Output>;
        return add_node(std::unique_ptr<Base>(std::make_unique<H>(std::move(handler))), NodeKind::interrupt);
    }

    // A plain edge; fails with TypeMismatch when the source's output is not the destination's input.
    std::expected<void, GraphError> add_edge(const NodeHandle& source, const NodeHandle& destination);

    // The run's checkpoint is written when `node` is about to run (and when the run ends or
    // suspends); the checkpoints of the steps in between replace each other unwritten, so a round
    // of several nodes costs one write. A graph that marks no node writes after every step.
    void write_checkpoints_before(const NodeHandle& node);

    void set_end_hook(std::unique_ptr<EndHook> hook) { end_hook_ = std::move(hook); }
    void set_error_hook(std::unique_ptr<ErrorHook> hook) { error_hook_ = std::move(hook); }

    // Shared by every kind of node, routers included.
    std::expected<NodeHandle, GraphError> insert_node(NodeData data);
    void add_raw_edge(std::uint32_t source, std::uint32_t target, EdgeData data) {
        store_.add_edge(source, target, std::move(data));
    }

    const GraphStore& store() const { return store_; }
    std::optional<std::uint32_t> index_of(std::string_view name) const;
    std::string_view node_name(std::uint32_t index) const;

private:
    friend std::expected<class CompiledGraph, GraphError> compile(StateGraph graph);

    GraphStore store_;
    std::string name_ = "default";
    NameIndex names_;
    std::unique_ptr<ErrorHook> error_hook_;
    std::unique_ptr<EndHook> end_hook_;
};

}  // namespace corvo::framework::graph
