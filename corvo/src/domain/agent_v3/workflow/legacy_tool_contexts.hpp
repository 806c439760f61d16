#pragma once
// The snake_case tools' call context for a v3 call: the call's record, the run's request and
// model and the agent it runs for, over the tool-call service.

#include "domain/agent_v3/tools/legacy_tool_context.hpp"
#include "domain/toolcall/toolcall_service.hpp"

#include <memory>

namespace corvo::agent_v3::workflow {

// A call without the execution's call context, or a run without its run configuration, gets no
// context (the text says which is missing).
tools::LegacyContextBuilder legacy_tool_contexts(std::shared_ptr<toolcall::ToolcallServiceImpl> service);

}  // namespace corvo::agent_v3::workflow
