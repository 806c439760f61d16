#pragma once
// The ExitPlanMode tool's plan documents over the legacy tool-call context of a call: the chat
// session, the first workspace folder, the IDE's file reads, the run's snapshot and diff counts,
// and the plan's streamed writes through the shared write_to_file writer.

#include "domain/agent_v3/tools/exit_plan_mode_tool.hpp"
#include "domain/agent_v3/tools/legacy_tool_context.hpp"

#include <memory>

namespace corvo::toolcall {
class WriteToFileStreamTool;
}

namespace corvo::agent_v3::tools {

// Without a writer the plan is not written while it streams.
std::shared_ptr<PlanDocumentEnvironment> plan_document_environment_over(
    toolcall::SharedToolcallContext context, std::shared_ptr<toolcall::WriteToFileStreamTool> writer);
// A call whose legacy context cannot be made reads nothing, writes nothing and fails its snapshot
// update with the builder's text.
PlanDocumentEnvironmentFactory plan_document_environments(LegacyContextBuilder contexts,
                                                          std::shared_ptr<toolcall::WriteToFileStreamTool> writer);

}  // namespace corvo::agent_v3::tools
