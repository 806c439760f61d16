#include "bootstrap/domain_module.hpp"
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
#include "domain/model/service/model_service.hpp"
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

namespace corvo::bootstrap {

skill::UserKnowledgesSwitch user_knowledges_switch(ConfigurationCell cell) {
    return [cell](chat::AgentContext context, std::string user) -> boost::asio::awaitable<std::expected<bool, std::string>> {
        auto configuration = cell->lock();
        if (!configuration) co_return std::unexpected(std::string("configuration service not available"));
        auto entity = co_await configuration->get_conf_by_user_id(std::move(context), std::move(user));
        if (!entity) co_return std::unexpected(entity.error().text());
        co_return entity->configuration.knowledges.enabled;
    };
}


void wire_domain_services(ComponentContainer& c, const dal::AgentDbConnection& db, const ModuleInputs& inputs) {
    namespace uc = user_configuration;
    auto handles = inputs.handles ? inputs.handles : make_process_handles(base::task_runtime().executor());
    // The user's configuration reads the core memory service (its incidental block) and the core
    // memory service reads the user's switch: the switch reaches the configuration service at call time.
    auto configuration_cell = std::make_shared<std::weak_ptr<uc::ConfigurationService>>();
    // The module holds the model catalogue; the components below keep plain pointers to it.
    c.provide<model::SharedModelManager>([handles](ComponentContainer&) { return handles->model_manager; });
    model::SharedModelManager* const manager = handles->model_manager.get();
    c.bind<chat_turn::ChatTurnRepository, chat_turn::ChatTurnRepositoryImpl>(db);
    c.bind<chat_turn::ChatTurnService, chat_turn::ChatTurnServiceImpl, chat_turn::ChatTurnRepository>();
    c.bind<chat_message::ChatMessageRepository, chat_message::ChatMessageRepositoryImpl>(db);
    c.bind<chat_session::ChatSessionRepository, chat_session::ChatSessionRepositoryImpl>(db);
    c.bind<chat_session::ChatSessionService, chat_session::ChatSessionServiceImpl, chat_session::ChatSessionRepository>();
    c.bind<history_v2::HistoryV2Repository, history_v2::HistoryV2RepositoryImpl>(db);
    c.bind<history_v2::ServerHistoryRepository, history_v2::ServerHistoryRepositoryImpl>(db);
    c.bind<chat_message::ChatMessageService, chat_message::ChatMessageServiceImpl, chat_message::ChatMessageRepository,
           chat_session::ChatSessionService, chat_session::ChatSessionRepository, history_v2::HistoryV2Repository,
           chat_turn::ChatTurnRepository>(db);
    c.bind<locale::LocaleService, locale::LocaleServiceImpl>();
    c.bind<task::TaskRepository, task::TaskRepositoryImpl>(db);
    c.bind<agent_run::AgentRunRepository, agent_run::AgentRunRepositoryImpl>(db);
    wire_agent_v3_service(c, db, handles->model_manager);
    c.bind<task::TaskServiceV2, task::TaskServiceV2Impl, task::TaskRepository, plan::PlanServiceV2,
           history_v2::HistoryV2Service, agent_v3::AgentV3Service, agent_run::AgentRunRepository>();
    c.provide<plan::SimplePlanService>([](ComponentContainer& c) {
        plan::SimplePlanServiceHooks hooks;
        hooks.history_ids = [](chat::AgentContext, std::string session_id) {
            return chat::server_history_ids_cache().get(std::move(session_id));
        };
        hooks.tools.toolcalls = c.resolve<toolcall::ToolcallService>();
        hooks.tools.tool_cache = std::make_shared<plan::ToolCacheMemory>();
        hooks.agent_runs = c.resolve<agent_run::AgentRunRepository>();
        hooks.store_server_task_id = [rows = c.resolve<task::TaskRepository>()](std::string task_id,
                                                                              std::string server_task_id) {
            return task::store_server_task_id(rows, std::move(task_id), std::move(server_task_id));
        };
        hooks.append_server_history_id = [](const chat::AgentContext& context, std::string id,
                                            std::uint32_t limit) -> std::expected<void, std::string> {
            auto appended = chat::server_history_ids_cache().append(context, std::move(id), limit);
            if (!appended) return std::unexpected(appended.error().display());
            return {};
        };
        hooks.context_obtainer = c.resolve<plan::ContextObtainerService>();
        hooks.extra_context.todo_lists = c.resolve<todo_list::TodoListService>();
        hooks.long_memory = c.resolve<plan::AgentLongMemoryService>();
        // A new generation's render context is enriched and checked before it goes out; the
        // multi-rules context asks the project's rule index.
        hooks.enricher = plan_enricher_services(c);
        hooks.extra_context.has_file_specific_rules = [indexes = c.resolve<rules::RuleIndexRegistry>()](
                                                          chat::AgentContext context) {
            return indexes->has_file_specific_rules(std::move(context));
        };
        // The finished responses' citations of core memories count as hits of their plan items.
        if (auto memories = std::dynamic_pointer_cast<memory::CoreMemoryServiceImpl>(c.resolve<memory::CoreMemoryService>()))
            hooks.tools.hit_core_memories = [memories](chat::AgentContext context, std::string plan_item_id,
                                                       std::string text)
                -> boost::asio::awaitable<std::expected<std::uint64_t, std::string>> {
                auto hit = co_await memories->hit_core_memories_from_text(std::move(context), std::move(plan_item_id),
                                                                          std::move(text));
                if (!hit) co_return std::unexpected(hit.error().text());
                co_return *hit;
            };
        hooks.turn_context.prompt_inputs =
            plan::prompt_inputs_hook(c.resolve<plan::prompt_render::PlanPromptRenderService>());
        // The relay of user-configured models is up before such a model's cloud task runs, and the
        // task names its tunnel to the agent server.
        hooks.ensure_model_relay = [relay = c.resolve<model::CustomModelProxy>()](chat::AgentContext context)
            -> boost::asio::awaitable<std::expected<void, std::string>> {
            auto asking = custom_model_tunnel_id(relay, std::move(context));
            auto ready = co_await std::move(asking);
            if (!ready) co_return std::unexpected("System error: " + ready.error().message);
            co_return std::expected<void, std::string>{};
        };
        hooks.tunnel_id = [relay = c.resolve<model::CustomModelProxy>()](chat::AgentContext context, model::CustomModel)
            -> boost::asio::awaitable<std::optional<std::string>> {
            auto asking = custom_model_tunnel_id(relay, std::move(context));
            auto tunnel = co_await std::move(asking);
            if (!tunnel) co_return std::nullopt;
            co_return std::optional<std::string>(std::move(*tunnel));
        };
        wire_cloud_task_mcp(hooks.turn_context, c.resolve<toolcall::McpService>());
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
    // A cloud chat lists the request's skills as the v3 Skill tool does.
    c.provide<chat::GeneralChatService>([configuration_cell, custom_model_proxy = handles->custom_model_proxy](
                                            ComponentContainer& c) {
        // Resolved left to right, as `bind` does.
        std::tuple handles{c.resolve<model::ModelService>(), c.resolve<chat_message::ChatMessageService>(),
                           c.resolve<chat_turn::ChatTurnService>()};
        chat::GeneralChatServiceOptions options;
        skill::SkillListingServices skills;
        skills.ide = skill::ide_skill_settings();
        skills.switches = c.resolve<abtest::BuiltinSkillAbTests>();
        skills.user_knowledges = user_knowledges_switch(configuration_cell);
        options.skills = std::move(skills);
        options.tunnel_id = [proxy = custom_model_proxy](chat::AgentContext context, model::CustomModel)
            -> boost::asio::awaitable<std::expected<std::optional<std::string>, chat::GeneralChatError>> {
            auto asking = custom_model_tunnel_id(proxy, std::move(context));
            auto tunnel = co_await std::move(asking);
            if (!tunnel) co_return std::unexpected(chat::GeneralChatError::with_code(tunnel.error().code, tunnel.error().message));
            co_return std::optional<std::string>(std::move(*tunnel));
        };
        return std::make_shared<chat::GeneralChatServiceImpl>(std::move(std::get<0>(handles)),
                                                              std::move(std::get<1>(handles)),
                                                              std::move(std::get<2>(handles)), std::move(options));
    });
    // The chat entry's neighbours not built yet are stand-ins.
    c.bind<agent::AgentService, agent::AgentServiceImpl>();
    c.bind<ckg::CKGService, ckg::CKGServiceImpl>();
    c.bind<worktree::WorktreeRepository, worktree::WorktreeRepositoryImpl>(db);
    c.provide<worktree::WorktreeService>([manager](ComponentContainer& c) {
        return std::make_shared<worktree::WorktreeServiceImpl>(c.resolve<worktree::WorktreeRepository>(),
                                                               c.resolve<model::ModelService>(), manager,
                                                               chat::default_model_info());
    });
    wire_tool_and_memory_services(c, db, handles, configuration_cell);
    wire_model_and_plan_services(c, db, inputs, std::move(handles), std::move(configuration_cell));
}

namespace {

ComponentOverrides& component_overrides() {
    static ComponentOverrides overrides;
    return overrides;
}

}  // namespace

void install_component_overrides(ComponentOverrides overrides) { component_overrides() = std::move(overrides); }

std::shared_ptr<const handler::ServiceModule> build_domain_module(const dal::AgentDbConnection& db,
                                                                  const ModuleInputs& inputs) {
    ComponentContainer container;
    wire_domain_services(container, db, inputs);
    if (const auto& overrides = component_overrides()) overrides(container);
    return container.build(handler::default_service_module());
}

std::shared_ptr<const handler::ServiceModule> global_module(const dal::AgentDbConnection& db,
                                                            const ModuleInputs& inputs) {
    // The cell holds one reference; the dispatcher that serves requests holds its own.
    static OnceCell<std::shared_ptr<const handler::ServiceModule>> cell;
    return cell.get_or_build([&] { return build_domain_module(db, inputs); });
}

}  // namespace corvo::bootstrap
