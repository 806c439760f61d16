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

namespace corvo::plan {
struct SimplePlanServiceHooks;
}

namespace corvo::toolcall {
class CommandMemory;
class CoreMemoryToolService;
class ShallowMementoService;
}  // namespace corvo::toolcall

namespace corvo::bootstrap {

// The user's configuration service, set once the module has made it.
using ConfigurationCell = std::shared_ptr<std::weak_ptr<user_configuration::ConfigurationService>>;

// The knowledges switch of the user's configuration, read at call time through the cell.
skill::UserKnowledgesSwitch user_knowledges_switch(ConfigurationCell cell);

// The simple plan service a cloud task runs on, with the plan-side long memory and memory
// projects, and the cloud task service.
void wire_cloud_task_services(ComponentContainer& c);

// The simple plan service's hooks over the components of `c`: the first part of its making.
plan::SimplePlanServiceHooks simple_plan_service_hooks(ComponentContainer& c);

// The chat service and its neighbours, the tool-call services, the stand-ins of areas not built
// yet, the skills and the memory services.
void wire_tool_and_memory_services(ComponentContainer& c, const dal::AgentDbConnection& db,
                                   std::shared_ptr<ProcessHandles> handles, ConfigurationCell configuration_cell);

// The tools' views of the memory services: background commands in the memory service's record
// (kept in the process without it), the core memory tools (registered with the tool-call
// service), the memento file.
std::shared_ptr<toolcall::CommandMemory> remembered_commands(ComponentContainer& c);
std::shared_ptr<toolcall::CoreMemoryToolService> core_memory_tools(ComponentContainer& c);
std::shared_ptr<toolcall::ShallowMementoService> memento_tools(ComponentContainer& c);

// The A/B configurations, the builtin skills, the core and chat memory and the context sources:
// the last part of wire_tool_and_memory_services.
void wire_skill_and_memory_services(ComponentContainer& c, const dal::AgentDbConnection& db,
                                    model::SharedModelManager* manager, ConfigurationCell configuration_cell);

// The model calls and the model catalogue, the client-rendered plan loop and its prompts, the
// rules and the history service.
void wire_model_and_plan_services(ComponentContainer& c, const dal::AgentDbConnection& db, const ModuleInputs& inputs,
                                  std::shared_ptr<ProcessHandles> handles, ConfigurationCell configuration_cell);

// The client-rendered plan loop and its prompts, then the services the context resolvers take,
// the rules and the history service: the last parts of wire_model_and_plan_services.
void wire_plan_loop_services(ComponentContainer& c, model::SharedModelManager* manager,
                             ConfigurationCell configuration_cell);
void wire_rules_and_history_services(ComponentContainer& c, const dal::AgentDbConnection& db,
                                     model::SharedModelManager* manager);

}  // namespace corvo::bootstrap
