// The cloud tasks' services: the simple plan service, the plan-side long memory and memory
// projects, and the cloud task service over them; and the cloud tasks' names of the v3 agent
// types, which the v3 task events show.
#include "bootstrap/domain_module_parts.hpp"

#include "bootstrap/agent_v3_module.hpp"

#include "domain/agent/agent_service.hpp"
#include "domain/agent_run/agent_run_repository.hpp"
#include "domain/history_v2/history_v2_service.hpp"
#include "domain/plan/memory/long_memory_service.hpp"
#include "domain/plan/simple_service_v2/simple_plan_service.hpp"
#include "domain/task/cloud_task_service.hpp"
#include "domain/task/task_repository.hpp"

namespace corvo::bootstrap {

void wire_cloud_task_services(ComponentContainer& c) {
    c.provide<plan::SimplePlanService>([](ComponentContainer& c) {
        plan::SimplePlanServiceHooks hooks = simple_plan_service_hooks(c);
        return std::make_shared<plan::SimplePlanServiceImpl>(c.resolve<agent::AgentService>(),
                                                             c.resolve<history_v2::HistoryV2Service>(),
                                                             std::move(hooks));
    });
    // The plan-side long memory the agent server's chat-memory triggers start, and the memory
    // project of a workspace as the context enricher reads the same files back.
    c.provide<plan::AgentLongMemoryService>(
        [](ComponentContainer&) { return std::make_shared<plan::memory::AgentLongMemoryServiceImpl>(); });
    c.provide<context_enricher::MemoryProjects>(
        [](ComponentContainer&) { return std::make_shared<plan::memory::PlanMemoryProjects>(); });
    c.bind<task::CloudTaskService, task::CloudTaskServiceImpl, task::TaskRepository, plan::SimplePlanService,
           history_v2::HistoryV2Service, agent_run::AgentRunRepository>();
}

std::function<std::string(std::string_view)> v3_base_agent_type_names() {
    return [](std::string_view name) { return std::string(task::base_agent_type_name(name)); };
}

}  // namespace corvo::bootstrap
