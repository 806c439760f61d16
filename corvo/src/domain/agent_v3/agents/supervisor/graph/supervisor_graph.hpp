#pragma once
// The supervisor's graph for the kinds ui_builder_main (0), dev_main (2) and vond_builder_main
// (4): ten nodes (nine without image in dev_main), their edges and routers.

#include "domain/agent_v3/agents/supervisor/call_tool/tool_call_handler.hpp"
#include "domain/agent_v3/agents/supervisor/image/image_handler.hpp"
#include "domain/agent_v3/agents/supervisor/parallel_tool_call/parallel_tool_call_handler.hpp"
#include "domain/agent_v3/agents/supervisor/planning/planning_state_handler.hpp"
#include "domain/agent_v3/agents/supervisor/resume/resume_step.hpp"
#include "domain/agent_v3/types/node_records.hpp"
#include "domain/agent_v3/workflow/agent_builder_config.hpp"
#include "framework/agent/checkpoint/checkpoint.hpp"
#include "framework/core/error.hpp"
#include "framework/graph/compiled_graph.hpp"

#include <expected>
#include <memory>
#include <vector>

namespace corvo::agent_v3::supervisor {

using AgentCallStep = framework::graph::Handler<CallAgent, AgentCallResult>;
using ParallelAgentCallStep = framework::graph::Handler<std::vector<CallAgent>, framework::graph::NoValue>;

// What the supervisor's nodes delegate to. Each handler given here is registered under the
// supervisor node name of its place, whatever name it reports itself.
struct SupervisorNodes {
    std::shared_ptr<const PlanningStep> planning;           // the sub-agent planning step
    std::shared_ptr<const CallToolStep> call_tool;          // the sub-agent call-tool handler
    std::shared_ptr<const AgentCallStep> agent_call;        // AgentCallHandler
    std::shared_ptr<const ParallelAgentCallStep> parallel_agent_call;  // ParallelAgentCallHandler
    std::shared_ptr<const BatchToolcalls> batch_toolcalls;  // the tool runs of ParallelToolCallHandler
    std::shared_ptr<const ImageOcr> image_ocr;
    ResumeLogic resume;                                     // the sub-agent resume logic
};

// The neighbours' handlers as this build has them; a place whose handler is not built yet fails
// its node with an internal error that names it.
SupervisorNodes default_supervisor_nodes();

// True for the three supervisor kinds.
bool is_supervisor_kind(workflow::AgentRole kind);

// The compiled graph; a kind that is not a supervisor kind fails with an internal error. The
// checkpoint store goes with the agent that runs the graph (the framework's graph holds none):
// `checkpoints` is taken for the shape of the agent graph builder and not kept.
std::expected<std::shared_ptr<const framework::graph::CompiledGraph>, framework::core::AgentError>
build_supervisor_graph(workflow::AgentRole kind,
                       std::shared_ptr<framework::agent::checkpoint::CheckpointStore> checkpoints = nullptr);
std::expected<std::shared_ptr<const framework::graph::CompiledGraph>, framework::core::AgentError>
build_supervisor_graph(workflow::AgentRole kind, std::shared_ptr<framework::agent::checkpoint::CheckpointStore> checkpoints,
                       SupervisorNodes nodes);

}  // namespace corvo::agent_v3::supervisor
