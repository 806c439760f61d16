#pragma once
// The v3 agent's task service as the composition root builds it: the workflow factory over the
// default agent factory and its services, the task database's checkpoints, and the model
// manager's fallback lookups.

#include "bootstrap/component_container.hpp"
#include "domain/model/model_manager.hpp"
#include "infrastructure/dal/db.hpp"

#include <memory>

namespace corvo::bootstrap {

void wire_agent_v3_service(ComponentContainer& container, const dal::AgentDbConnection& db,
                           std::shared_ptr<model::SharedModelManager> manager);

}  // namespace corvo::bootstrap
