#pragma once
// The step the supervisor's interrupt node runs when the user answers: the sub-agent resume logic
// chooses how the run goes on (a sub-agent call, a tool call or a new planning turn).

#include "domain/agent_v3/types/node_records.hpp"
#include "framework/graph/builtin_nodes.hpp"

#include <functional>

namespace corvo::agent_v3::supervisor {

using ResumeLogic = framework::graph::InterruptHandler<InterruptResult>::Resume;

// The supervisor's interrupt node over `logic`, whose ResumeTarget it returns unchanged.
framework::graph::InterruptHandler<InterruptResult> make_resume_node(ResumeLogic logic);

}  // namespace corvo::agent_v3::supervisor
