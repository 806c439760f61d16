#pragma once
// The assembly of every v3 agent graph. Kinds 1, 3 and 5 are the sub-agent graph (idle, planning,
// call_tool, finishwork and the resume node) with conditional routers (kind 1) or key-table
// routers (3, 5); kinds 0, 2 and 4 are the supervisor graphs.

#include "domain/agent_v3/types/node_records.hpp"
#include "domain/agent_v3/workflow/agent_builder_config.hpp"
#include "framework/agent/checkpoint/checkpoint.hpp"
#include "framework/graph/compiled_graph.hpp"
#include "framework/graph/node_handler.hpp"

#include <expected>
#include <memory>

namespace corvo::agent_v3::agents::subagent {

using AgentGraph = std::shared_ptr<const framework::graph::CompiledGraph>;
using GraphBuild = std::expected<AgentGraph, framework::core::AgentError>;

using workflow::AgentRole;

enum class SubAgentLayout { conditional, keyed };

using PlanningNode = framework::graph::Handler<framework::graph::NoValue, PlanningResult>;

// The sub-agent's planning node for an agent without a planning configuration (named
// "corvo::domain::agent_v3::agents::subagent::planning::PlanningStateHandler").
std::unique_ptr<PlanningNode> default_planning_node();

// The compiled graph of `kind`, or the framework error that stopped its assembly. A given
// checkpoint provider is attached to the graph. `planning` is the sub-agent kinds' planning node
// (default_planning_node() when null).
GraphBuild build_agent_graph(AgentRole kind, std::shared_ptr<framework::agent::checkpoint::CheckpointStore> checkpoints = nullptr,
                             std::unique_ptr<PlanningNode> planning = nullptr);

// The sub-agent graph of one layout with the given planning node.
GraphBuild build_subagent_graph(SubAgentLayout layout, std::unique_ptr<PlanningNode> planning,
                                std::shared_ptr<framework::agent::checkpoint::CheckpointStore> checkpoints = nullptr);

// The layout of a sub-agent kind; nothing for the supervisor kinds.
std::optional<SubAgentLayout> subagent_layout(AgentRole kind);

}  // namespace corvo::agent_v3::agents::subagent
