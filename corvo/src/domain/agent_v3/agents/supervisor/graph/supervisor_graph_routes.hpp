#pragma once
// The supervisor graph's edges and routers, declared over the nodes the graph builder registered.

#include "framework/graph/state_graph.hpp"

#include <expected>
#include <optional>

namespace corvo::agent_v3::supervisor {

// The registered nodes; `image` is absent in dev_main.
struct SupervisorNodeHandles {
    std::optional<framework::graph::NodeHandle> idle;
    std::optional<framework::graph::NodeHandle> image;
    std::optional<framework::graph::NodeHandle> planning;
    std::optional<framework::graph::NodeHandle> agent_call;
    std::optional<framework::graph::NodeHandle> tool_call;
    std::optional<framework::graph::NodeHandle> shutdown;
    std::optional<framework::graph::NodeHandle> resume;
    std::optional<framework::graph::NodeHandle> parallel_agent;
    std::optional<framework::graph::NodeHandle> parallel_tool;
    std::optional<framework::graph::NodeHandle> dispatch;
};

// Adds the edges and routers of the layout (`keyed`: dev_main and vond_builder_main) in their
// order; the first failure stops it.
std::expected<void, framework::core::GraphError> add_supervisor_routes(framework::graph::StateGraph& graph,
                                                                       const SupervisorNodeHandles& nodes, bool keyed);

}  // namespace corvo::agent_v3::supervisor
