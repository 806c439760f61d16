// The v3 agent's task service over its workflow factory: the supervisors' agent-call services and
// each task's environment, the task execution services (the factory, the MCP tools of the events,
// the fallback models), the stored checkpoints and each task's first run configuration.
#include "bootstrap/agent_v3_module.hpp"

#include "domain/agent/agent_service.hpp"
#include "domain/agent_v3/service/agent_call_services.hpp"
#include "domain/agent_v3/service/agent_v3_service_impl.hpp"
#include "domain/agent_v3/service/chat_task_environment.hpp"
#include "domain/agent_v3/service/factory.hpp"
#include "domain/agent_v3/tools/mcp_environment.hpp"
#include "domain/agent_v3/types/run_config.hpp"
#include "domain/checkpoint/checkpoint_store.hpp"
#include "domain/memory/core_memory/core_memory_service.hpp"
#include "domain/model/model_manager.hpp"
#include "domain/plan/task_run_error.hpp"
#include "domain/toolcall/mcp_service.hpp"

namespace corvo::bootstrap {

namespace as = agent_v3::service;

std::shared_ptr<agent_v3::AgentV3Service> make_agent_v3_service(
    ComponentContainer& c, as::WorkflowFactoryParts parts,
    std::shared_ptr<checkpoint::CheckPointService> checkpoint_service, std::shared_ptr<model::SharedModelManager> manager) {
    auto agents = c.resolve<agent::AgentService>();
    // Supervisors start their sub-agents, custom ones found by unique name, through these.
    parts.attach_agent = [process = as::AgentCallProcess{agents, manager}](
                             const agent_v3::workflow::CreatedAgent& created, const as::SharedWorkflowAgent& agent,
                             const std::vector<as::SharedWorkflowAgent>& children) {
        as::attach_agent_call_services(created, agent, children, process);
    };
    parts.environment = [agents](chat::SharedChatContextEntity chat)
        -> std::shared_ptr<const agent_v3::workflow::TaskEnvironment> {
        if (!chat) return nullptr;
        // The run carries the turn's core memory kind only when it switches core memory on.
        std::optional<agent_v3::CoreMemoryType> core_memory = chat->cmt();
        if (!memory::CoreMemoryServiceImpl::is_core_memory_enabled_for_agent(core_memory, false)) core_memory.reset();
        return std::make_shared<as::ChatTaskEnvironment>(std::move(chat), agents, core_memory);
    };

    auto services = std::make_shared<as::TaskExecutionServices>();
    services->factory = std::make_shared<as::AgentV3FactoryImpl>(parts);
    // The event conversion labels MCP tool calls with the servers of the turn's listing.
    services->mcp_tools = [mcp = c.resolve<toolcall::McpService>()](chat::SharedChatContextEntity chat) {
        return agent_v3::tools::list_chat_mcp_tools(mcp, std::move(chat));
    };
    services->base_agent_type_name = v3_base_agent_type_names();
    services->fallback_model = [manager](chat::AgentContext context, model::RawChatFunction scene,
                                         std::string config_name, model::ModelPick pick)
        -> boost::asio::awaitable<std::optional<model::CustomModel>> {
        auto locked = co_await manager->read();
        co_return model::get_model_config_by_name(*locked, context, scene, config_name, pick, true);
    };
    services->with_model_info = [manager](agent_v3::V2RunTaskConfig base, model::CustomModel model)
        -> boost::asio::awaitable<agent_v3::V2RunTaskConfig> {
        co_return co_await agent_v3::with_model_info(std::move(base), std::move(model), *manager);
    };

    auto checkpoints = std::make_shared<as::StoredTaskCheckpoints>(
        parts.checkpoints, [checkpoint_service](std::string session_id) {
            return checkpoint_service->delete_by_session_id(std::move(session_id));
        });
    as::RunConfigOf run_config_of = [manager](chat::SharedChatContextEntity chat, std::string task_id)
        -> boost::asio::awaitable<agent_v3::V2RunTaskConfig> {
        agent_v3::V2RunTaskConfig config = as::initial_run_config(*chat, task_id);
        model::CustomModel model = config.gen_task_context.model_info;
        co_return co_await agent_v3::with_model_info(std::move(config), std::move(model), *manager);
    };
    return std::make_shared<as::AgentV3ServiceImpl>(std::move(services), std::move(checkpoints),
                                                    std::move(run_config_of), &plan::convert_task_run_error);
}

}  // namespace corvo::bootstrap
