#pragma once
// The v3 agent's task service as the composition root builds it: the workflow factory over the
// default agent factory and its services, the task database's checkpoints, and the model
// manager's fallback lookups.

#include "bootstrap/component_container.hpp"
#include "domain/model/model_manager.hpp"
#include "infrastructure/dal/db.hpp"

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace corvo::agent_v3 {
class AgentV3Service;
}

namespace corvo::agent_v3::service {
struct WorkflowFactoryParts;
}

namespace corvo::checkpoint {
class CheckPointService;
}

namespace corvo::framework::llm {
class LLM;
}

namespace corvo::toolcall {
class ToolcallService;
}

namespace corvo::bootstrap {

void wire_agent_v3_service(ComponentContainer& container, const dal::AgentDbConnection& db,
                           std::shared_ptr<model::SharedModelManager> manager);

// The raw chat model of the v3 agents over the model service of `container`; the factory's first
// service.
std::shared_ptr<framework::llm::LLM> v3_raw_chat_model(ComponentContainer& container);

// The base agent type of a v3 agent type, as the cloud tasks show it, for the task events; made
// with the cloud tasks' wiring.
std::function<std::string(std::string_view)> v3_base_agent_type_names();

// The task service over the workflow factory made of `parts`, with the agent-call services and the
// task environments added to them: the task execution services, the stored checkpoints of
// `checkpoint_service`, each task's first run configuration; the last part of wire_agent_v3_service.
std::shared_ptr<agent_v3::AgentV3Service> make_agent_v3_service(
    ComponentContainer& container, agent_v3::service::WorkflowFactoryParts parts,
    std::shared_ptr<checkpoint::CheckPointService> checkpoint_service, std::shared_ptr<model::SharedModelManager> manager);

// The services the v3 tools are made from (`V3ToolServices`), shared by the v3 agents and the
// direct tool runs; the first part of wire_agent_v3_service.
void wire_v3_tool_services(ComponentContainer& container, std::shared_ptr<model::SharedModelManager> manager);

// Gives the tool-call service the v3 tools a cloud task calls, behind their wrappers; they work
// in the contexts of the service's own calls.
void wire_wrapped_v3_tools(const std::shared_ptr<toolcall::ToolcallService>& service);

}  // namespace corvo::bootstrap
