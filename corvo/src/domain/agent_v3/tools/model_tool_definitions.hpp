#pragma once
// The definitions the model catalogue holds for a v3 tool: the prompt set of the call's agent scene
// and model (the placeholder model's for a user-configured model without one), read under the
// model manager's read lock.

#include "domain/agent_v3/tools/tool_support.hpp"
#include "domain/model/model_manager.hpp"

#include <memory>

namespace corvo::agent_v3::tools {

// Over the model manager; the call's run configuration gives the agent type, the request and the
// model. Nothing for an unknown tool name, a call without a run configuration, or no entry.
RemoteToolDefinitions model_tool_definitions(std::shared_ptr<model::SharedModelManager> manager);

}  // namespace corvo::agent_v3::tools
