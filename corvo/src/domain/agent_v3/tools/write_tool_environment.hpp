#pragma once
// The Write tool's environment over the legacy tool-call context of a call: the ApplyPatch
// environment's path, read, snapshot, diff-count and IDE write operations, and the shared
// streamed writer of the file-writing tools for the frames of a streamed call.

#include "domain/agent_v3/tools/legacy_tool_context.hpp"
#include "domain/agent_v3/tools/write_tool.hpp"

#include <memory>

namespace corvo::toolcall {
class WriteToFileStreamTool;
}

namespace corvo::agent_v3::tools {

// `writer` carries the streamed writes (its throttle and background writers); without one, no
// call writes while its arguments stream in.
std::shared_ptr<WriteToolEnvironment> write_tool_environment_over(toolcall::SharedToolcallContext context,
                                                                  std::shared_ptr<toolcall::WriteToFileStreamTool> writer);
// A call whose legacy context cannot be made gets an environment that fails the call with the
// builder's text and never streams.
WriteToolEnvironmentFactory write_tool_environments(LegacyContextBuilder contexts,
                                                    std::shared_ptr<toolcall::WriteToFileStreamTool> writer);

}  // namespace corvo::agent_v3::tools
