#pragma once
// Router nodes. A route-list router (declared with a RouteBuilder) tries its routes in order and
// falls back to its default target; a branch router maps the source's output to a branch number.
// Both keep their targets in a branch table and draw keyed edges to them.

#include "framework/graph/state_graph.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace corvo::framework::graph {

inline constexpr std::string_view default_branch_key = "__default__";

struct BranchChoice {
    std::uint8_t branch;
    GraphValue value;
    TypeId value_type;
};

// The choice of branch `branch` with `payload` as the next node's input.
template <class P>
BranchChoice branch_choice(std::uint8_t branch, const P& payload) {
    auto encoded = ValueCodec<P>::encode(payload);
    // Every payload type of the graphs encodes; a failure would be a fault of the type.
    if (!encoded) throw std::logic_error("branch payload does not encode: " + encoded.error());
    return BranchChoice{branch, std::move(*encoded), TypeId::of<P>()};
}

namespace detail {

// Inserts the router node, then the plain edge from the source and the keyed edges to the targets.
std::expected<void, GraphError> insert_router(StateGraph& graph, std::string name, const NodeHandle& source,
                                              std::vector<std::pair<std::string, BranchTarget>> keys,
                                              RouterFunction route, const NodeHandle* default_target);

}  // namespace detail

// Branch i leads to targets[i]; `choose` maps the source's output (a T) to a branch and payload.
template <class T>
std::expected<void, GraphError> add_branch_router(StateGraph& graph, std::string_view name, const NodeHandle& source,
                                                  const std::vector<NodeHandle>& targets,
                                                  std::function<BranchChoice(const T&)> choose) {
    std::vector<std::pair<std::string, BranchTarget>> keys;
    keys.reserve(targets.size());
    for (std::size_t i = 0; i < targets.size(); ++i)
        keys.emplace_back(std::to_string(i), BranchTarget{targets[i].index, targets[i].input});
    RouterFunction route = [choose = std::move(choose)](const SharedRunContext&, const AgentExecution&,
                                                        const GraphValue& value) -> Outcome<RouteDecision> {
        auto decoded = ValueCodec<T>::decode(value);
        if (!decoded) return std::unexpected(internal_error(std::move(decoded.error())));
        BranchChoice choice = choose(*decoded);
        return RouteDecision{std::to_string(choice.branch), std::move(choice.value), choice.value_type};
    };
    return detail::insert_router(graph, std::string(name), source, std::move(keys), std::move(route), nullptr);
}

}  // namespace corvo::framework::graph
