#pragma once
// The later parts of the domain module's wiring, each compiled apart: wire_domain_services calls
// them in turn at their place in the module's order.

#include "bootstrap/component_container.hpp"
#include "bootstrap/domain_module.hpp"
#include "domain/skill/builtin_skill_sync.hpp"

#include <memory>

namespace corvo::user_configuration {
class ConfigurationService;
}

namespace corvo::bootstrap {

// The user's configuration service, set once the module has made it.
using ConfigurationCell = std::shared_ptr<std::weak_ptr<user_configuration::ConfigurationService>>;

// The knowledges switch of the user's configuration, read at call time through the cell.
skill::UserKnowledgesSwitch user_knowledges_switch(ConfigurationCell cell);

// The chat service and its neighbours, the tool-call services, the stand-ins of areas not built
// yet, the skills and the memory services.
void wire_tool_and_memory_services(ComponentContainer& c, const dal::AgentDbConnection& db,
                                   std::shared_ptr<ProcessHandles> handles, ConfigurationCell configuration_cell);

// The model calls and the model catalogue, the client-rendered plan loop and its prompts, the
// rules and the history service.
void wire_model_and_plan_services(ComponentContainer& c, const dal::AgentDbConnection& db, const ModuleInputs& inputs,
                                  std::shared_ptr<ProcessHandles> handles, ConfigurationCell configuration_cell);

}  // namespace corvo::bootstrap
