/*
 * Puts a router into a graph under construction. The node goes in before its edges, because they
 * need its index, and a taken name ends the call before any edge is drawn.
 */
#include "framework/graph/router.hpp"

namespace corvo::framework::graph::detail {

std::expected<void, GraphError> insert_router(StateGraph& graph, std::string name, const NodeHandle& source,
                                              std::vector<std::pair<std::string, BranchTarget>> keys,
                                              RouterFunction route, const NodeHandle* default_target) {
    GraphRouter router{std::move(name), {}, std::move(route), source.output};
    router.branches.reserve(keys.size());
    // The table takes copies because the loop below moves the same keys into the edges.
    for (const auto& [key, target] : keys) router.branches.emplace(key, target);
    auto node = graph.insert_node(NodeData{NodeKind::router, std::move(router)});
    if (!node) return std::unexpected(std::move(node.error()));
    graph.add_raw_edge(source.index, node->index, EdgeData{EdgeKind::plain, {}, source.output, router_output_id()});
    for (auto& [key, target] : keys)
        graph.add_raw_edge(node->index, target.index,
                           EdgeData{EdgeKind::keyed, std::move(key), router_output_id(), target.input});
    // The default target gets this edge besides the one under its index key. Being added last, it
    // comes first in the router's outgoing chain.
    if (default_target)
        graph.add_raw_edge(node->index, default_target->index,
                           EdgeData{EdgeKind::keyed, std::string(default_branch_key), any_value_id(),
                                    any_value_id()});
    return {};
}

}  // namespace corvo::framework::graph::detail
