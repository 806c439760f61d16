#pragma once
// The file tools' environment over the legacy tool-call context of a call: the IDE's file,
// listing and search commands, the run's snapshot, the agent's context and model.

#include "domain/agent_v3/tools/file_tool_frame.hpp"
#include "domain/agent_v3/tools/legacy_tool_context.hpp"

namespace corvo::agent_v3::tools {

std::shared_ptr<FileToolEnvironment> file_tool_environment_over(toolcall::SharedToolcallContext context);
FileToolEnvironmentFactory file_tool_environments(LegacyContextBuilder contexts);

}  // namespace corvo::agent_v3::tools
