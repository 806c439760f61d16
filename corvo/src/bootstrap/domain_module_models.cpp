// The model calls and the model catalogue: the memory, to-do and adapter services the model
// service uses, the catalogue's source and background sync, the custom-model relay and auto mode.
#include "bootstrap/domain_module_parts.hpp"

#include "domain/adapter/gateway_llm_adapter.hpp"
#include "domain/adapter/team_agent_gateway.hpp"
#include "domain/memory/memory_facade.hpp"
#include "domain/memory/memory_service.hpp"
#include "domain/model/auto_mode.hpp"
#include "domain/model/auto_mode_catalogue.hpp"
#include "domain/model/local_config_source.hpp"
#include "domain/model/model_info_sync.hpp"
#include "domain/model/model_manager.hpp"
#include "domain/model/service/model_service_impl.hpp"
#include "domain/prompt/agent_chat_renderer.hpp"
#include "domain/records/memory/background_commands.hpp"
#include "domain/todo_list/todo_list_repository.hpp"
#include "domain/todo_list/todo_list_service.hpp"
#include "domain/user_configuration/configuration_service.hpp"

#include "corvo/base/runtime.hpp"

namespace corvo::bootstrap {

void wire_model_and_plan_services(ComponentContainer& c, const dal::AgentDbConnection& db, const ModuleInputs& inputs,
                                  std::shared_ptr<ProcessHandles> handles, ConfigurationCell configuration_cell) {
    namespace uc = user_configuration;
    model::SharedModelManager* const manager = handles->model_manager.get();
    // Model calls.
    c.bind<memory::ShallowMementoService, memory::ShallowMementoServiceImpl>();
    c.bind<memory::MemoryService, memory::MemoryServiceImpl>();
    c.bind<todo_list::TodoListRepository, todo_list::TodoListRepositoryImpl>(db);
    c.bind<todo_list::TodoListService, todo_list::TodoListServiceImpl, todo_list::TodoListRepository,
           uc::ConfigurationService>();
    c.bind<adapter::LLMAdapter, adapter::GatewayLLMAdapter>();
    c.bind<adapter::TeamAgentGateway, adapter::GatewayTeamAgents>();
    c.bind<model::ChatRenderer, prompt::AgentChatRenderer>(manager);
    c.provide<model::ModelService>([](ComponentContainer& c) {
        auto memory = c.resolve<memory::MemoryService>();
        auto messages = c.resolve<chat_message::ChatMessageService>();
        auto todos = c.resolve<todo_list::TodoListService>();
        auto adapter = c.resolve<adapter::LLMAdapter>();
        model::ModelServiceOptions options;
        options.renderer = c.resolve<model::ChatRenderer>();
        return std::make_shared<model::ModelServiceImpl>(std::move(memory), std::move(messages), std::move(todos),
                                                         std::move(adapter), std::move(options));
    });
    // The model catalogue: its source, the background sync a chat starts, the custom-model relay.
    c.provide<model::LocalConfigSource>([repository = inputs.config_repository](ComponentContainer& c) {
        return std::make_shared<model::LocalConfigSource>(c.resolve<adapter::LLMAdapter>(), repository);
    });
    c.provide<model::ModelInfoSync>([handles](ComponentContainer& c) {
        model::ModelSyncDeps deps{c.resolve<model::LocalConfigSource>(), handles->model_config_cache->get(),
                                  handles->model_manager.get()};
        return std::make_shared<model::ModelInfoSync>(std::move(deps), base::task_runtime().executor(),
                                                      handles->model_sync_control);
    });
    c.provide<model::ModelSyncControl>([handles](ComponentContainer&) { return handles->model_sync_control; });
    c.provide<model::ModelConfigDbCacheCell>([handles](ComponentContainer&) { return handles->model_config_cache; });
    c.provide<model::CustomModelProxy>([handles](ComponentContainer&) { return handles->custom_model_proxy; });
    // Auto mode: the back end's pick, prefetched, applied to the model manager.
    c.bind<model::AutoModeCatalogue, model::ModelManagerAutoCatalogue>(manager);
    c.bind<model::AutoModePrefetch, model::AutoModePrefetch, adapter::LLMAdapter, model::AutoModeCatalogue>();
    wire_plan_loop_services(c, manager, std::move(configuration_cell));
    wire_rules_and_history_services(c, db, manager);
}

}  // namespace corvo::bootstrap
