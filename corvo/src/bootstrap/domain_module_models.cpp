#include "bootstrap/domain_module_parts.hpp"

#include "bootstrap/agent_v3_module.hpp"
#include "bootstrap/cloud_task_mcp.hpp"
#include "bootstrap/database_optimization.hpp"
#include "bootstrap/enricher_wiring.hpp"
#include "bootstrap/once_cell.hpp"
#include "domain/agent/agent_service.hpp"
#include "domain/apply/apply_service_impl.hpp"
#include "domain/chat/chat_service.hpp"
#include "domain/chat/general_chat_service.hpp"
#include "domain/chat/general_chat_service_impl.hpp"
#include "domain/ckg/ckg_service.hpp"
#include "domain/content_security/content_security_service.hpp"
#include "domain/task/cloud_task_service.hpp"
#include "domain/task/server_task_id.hpp"
#include "domain/task/task_service_v2.hpp"
#include "domain/plan/simple_service_v2/simple_plan_service.hpp"
#include "domain/plan/simple_service_v2/turn_context.hpp"
#include "domain/plan/simple_service_v2/tool_cache/tool_cache.hpp"
#include "domain/chat/server_history_cache.hpp"
#include "handler/chat/chat_handler.hpp"
#include "handler/status.hpp"
#include "domain/chat_message/chat_message_service.hpp"
#include "domain/chat_session/chat_session_service.hpp"
#include "domain/chat_turn/chat_turn_repository.hpp"
#include "domain/chat_turn/chat_turn_service.hpp"
#include "domain/commercial/commercial_service.hpp"
#include "domain/docset/docset_service.hpp"
#include "domain/git/git_service.hpp"
#include "domain/stores/history_v2/history_v2_repository.hpp"
#include "domain/interaction_flow/interaction_flow_service.hpp"
#include "domain/history_v2/history_v2_service.hpp"
#include "domain/history_v2/token_estimation.hpp"
#include "domain/history_v2/server_history_repository.hpp"
#include "domain/locale/locale_service.hpp"
#include "domain/adapter/gateway_llm_adapter.hpp"
#include "domain/adapter/team_agent_gateway.hpp"
#include "bootstrap/relay_tunnel_builder.hpp"
#include "domain/records/memory/background_commands.hpp"
#include "domain/memory/memory_service.hpp"
#include "domain/memory/core_memory/core_memory_service.hpp"
#include "domain/memory/chat_memory/chat_memory_gates.hpp"
#include "domain/model/auto_mode_catalogue.hpp"
#include "domain/model/model_info_sync.hpp"
#include "domain/model/model_manager.hpp"
#include "domain/model/service/model_service_impl.hpp"
#include "domain/multimodal/multimodal_service.hpp"
#include "domain/prompt/agent_chat_renderer.hpp"
#include "domain/prompt/chat_builder.hpp"
#include "domain/memory/memory_facade.hpp"
#include "domain/todo_list/todo_list_repository.hpp"
#include "domain/todo_list/todo_list_service.hpp"
#include "domain/multi_root_path/multi_root_path_service.hpp"
#include "domain/plan/context_obtainer/context_obtainer_service.hpp"
#include "domain/plan/client_loop/client_loop.hpp"
#include "domain/plan/prompt_render/plan_prompt.hpp"
#include "domain/plan/prompt_render/render_sources.hpp"
#include "domain/plan/memory/long_memory_service.hpp"
#include "domain/plan/plan_service_v2.hpp"
#include "domain/privacy_mode/privacy_mode_service_impl.hpp"
#include "domain/project/project_service.hpp"
#include "domain/chat/chat_model_helpers.hpp"
#include "domain/rules/rule_service.hpp"
#include "domain/rules/project_rule_registry.hpp"
#include "domain/rules/rules_attachment.hpp"
#include "domain/summary/summary_service.hpp"
#include "domain/system_diagnosis/system_diagnosis_service.hpp"
#include "domain/toolcall/mcp_service.hpp"
#include "domain/toolcall/toolcall_service.hpp"
#include "domain/user_configuration/configuration_service.hpp"
#include "domain/worktree/worktree_service.hpp"
#include "domain/skill/builtin_skill_sync.hpp"
#include "handler/router.hpp"
#include "corvo/base/runtime.hpp"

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
    c.provide<model::CustomModelProxy>([handles](ComponentContainer&) { return handles->custom_model_proxy; });
    // Auto mode: the back end's pick, prefetched, applied to the model manager.
    c.bind<model::AutoModeCatalogue, model::ModelManagerAutoCatalogue>(manager);
    c.bind<model::AutoModePrefetch, model::AutoModePrefetch, adapter::LLMAdapter, model::AutoModeCatalogue>();
    // The client-rendered plan loop: its guideline pass over the model, history and tool-call services.
    c.provide<plan::GuidelinePass>([manager, configuration_cell](ComponentContainer& c) {
        plan::ClientLoopServices services;
        services.models = c.resolve<model::ModelService>();
        services.history = plan::history_port(c.resolve<history_v2::HistoryV2Service>());
        services.tools = plan::toolcall_port(c.resolve<toolcall::ToolcallService>());
        services.confirmation = plan::task_decision_port();
        services.model_manager = manager;
        services.configuration = c.resolve<user_configuration::ConfigurationService>();
        skill::SkillListingServices skills;
        skills.ide = skill::ide_skill_settings();
        skills.switches = c.resolve<abtest::BuiltinSkillAbTests>();
        skills.user_knowledges = user_knowledges_switch(configuration_cell);
        services.skills = plan::workspace_skills_port(std::move(skills));
        services.prompt_render = c.resolve<plan::prompt_render::PlanPromptRenderService>();
        return std::make_shared<plan::ClientLoopPass>(std::move(services));
    });
    c.bind<plan::PlanServiceV2, plan::PlanServiceV2Impl, plan::GuidelinePass>(manager);
    c.provide<plan::prompt_render::PlanPromptRenderService>([manager](ComponentContainer& c) {
        return std::make_shared<plan::prompt_render::PlanPromptRenderServiceImpl>(
            manager, plan::prompt_render::render_sources(
                         c.resolve<toolcall::ToolcallService>(), c.resolve<memory::ShallowMementoService>(),
                         std::dynamic_pointer_cast<memory::MemoryServiceImpl>(c.resolve<memory::MemoryService>()),
                         c.resolve<rules::RuleIndexRegistry>()));
    });
    c.provide<plan::prompt_render::PlanPrompt>([manager](ComponentContainer& c) {
        return std::make_shared<plan::prompt_render::PlanPrompt>(
            c.resolve<plan::prompt_render::PlanPromptRenderService>(),
            plan::history_port(c.resolve<history_v2::HistoryV2Service>()), c.resolve<todo_list::TodoListService>(),
            manager);
    });

    // Services the context resolvers take from the module.
    c.bind<docset::DocsetService, docset::UnavailableDocsetService>();
    c.bind<interaction_flow::InteractionFlowService, interaction_flow::InteractionFlowServiceImpl>();

    c.bind<rules::RulesAttachmentRepository, rules::RulesAttachmentRepositoryImpl>(db);
    c.bind<rules::ProjectRuleRegistry, rules::ProjectRuleRegistryImpl, rules::RulesAttachmentRepository>();
    c.provide<rules::RuleIndexRegistry>(
        [](ComponentContainer&) { return std::make_shared<rules::RuleIndexRegistry>(rules::ide_rule_details()); });
    c.provide<rules::RuleAttachmentTracker>([](ComponentContainer& c) {
        return std::make_shared<rules::RuleAttachmentTracker>(c.resolve<rules::RulesAttachmentRepository>());
    });
    c.provide<rules::ProjectRulesSource>(
        [](ComponentContainer& c) { return rules::indexed_rules_source(c.resolve<rules::RuleIndexRegistry>()); });
    c.provide<history_v2::HistoryV2Service>([manager](ComponentContainer& c) {
        auto history = c.resolve<history_v2::HistoryV2Repository>();
        auto todos = c.resolve<todo_list::TodoListService>();
        auto models = c.resolve<model::ModelService>();
        auto server_history = c.resolve<history_v2::ServerHistoryRepository>();
        history_v2::HistoryServiceHooks hooks;
        hooks.rules = c.resolve<rules::ProjectRuleRegistry>();
        hooks.model_manager = manager;
        return std::make_shared<history_v2::HistoryV2ServiceImpl>(std::move(history), std::move(todos),
                                                                  std::move(models), std::move(server_history),
                                                                  std::move(hooks));
    });
}

}  // namespace corvo::bootstrap
