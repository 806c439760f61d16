#pragma once
// The Knowledge tool's environment over the legacy tool-call context of the call: the request's
// workspace folders, and the knowledges of its first folder.

#include "domain/agent_v3/tools/knowledge_tool.hpp"
#include "domain/agent_v3/tools/legacy_tool_context.hpp"

namespace corvo::agent_v3::tools {

// Nothing for a call whose context cannot be made.
KnowledgeEnvironmentFactory knowledge_environments(LegacyContextBuilder contexts);

}  // namespace corvo::agent_v3::tools
