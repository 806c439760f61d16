#pragma once
// The content of a router node: a name, a branch table from key to target, and the function that
// chooses a key for the source node's output.

#include "framework/graph/node_handler.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>

namespace corvo::framework::graph {

struct RouteDecision {
    std::string key;
    GraphValue value;
    TypeId value_type;
};

struct BranchTarget {
    std::uint32_t index;
    TypeId input;
};

using RouterFunction =
    std::function<Outcome<RouteDecision>(const SharedRunContext&, const AgentExecution&, const GraphValue&)>;

struct GraphRouter {
    std::string name;
    std::unordered_map<std::string, BranchTarget> branches;
    RouterFunction route;
    TypeId input;
};

// The key of a route-list target: made from the target's index alone.
std::string index_key(std::uint32_t index);

// "NodeIndex(3)"
std::string index_text(std::uint32_t index);

}  // namespace corvo::framework::graph
