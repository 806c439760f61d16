#pragma once
// The v3 agent's task service as the composition root builds it: the workflow factory over the
// default agent factory and its services, the task database's checkpoints, and the model
// manager's fallback lookups.

#include "bootstrap/component_container.hpp"
#include "domain/model/model_manager.hpp"
#include "domain/toolcall/toolcall_service.hpp"
#include "infrastructure/dal/db.hpp"

#include <memory>

namespace corvo::bootstrap {

void wire_agent_v3_service(ComponentContainer& container, const dal::AgentDbConnection& db,
                           std::shared_ptr<model::SharedModelManager> manager);

// The services the v3 tools are made from (`V3ToolServices`), shared by the v3 agents and the
// direct tool runs; the first part of wire_agent_v3_service.
void wire_v3_tool_services(ComponentContainer& container, std::shared_ptr<model::SharedModelManager> manager);

// Gives the tool-call service the v3 tools a cloud task calls, behind their wrappers; they work
// in the contexts of the service's own calls.
void wire_wrapped_v3_tools(const std::shared_ptr<toolcall::ToolcallService>& service);

}  // namespace corvo::bootstrap
