#include "bootstrap/domain_module.hpp"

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

static skill::UserKnowledgesSwitch user_knowledges_switch(
    std::shared_ptr<std::weak_ptr<user_configuration::ConfigurationService>> cell) {
    return [cell](chat::AgentContext context, std::string user) -> boost::asio::awaitable<std::expected<bool, std::string>> {
        auto configuration = cell->lock();
        if (!configuration) co_return std::unexpected(std::string("configuration service not available"));
        auto entity = co_await configuration->get_conf_by_user_id(std::move(context), std::move(user));
        if (!entity) co_return std::unexpected(entity.error().text());
        co_return entity->configuration.knowledges.enabled;
    };
}

namespace {

// The tool layer's view of the memory service's record of background commands.
class SharedCommandMemory final : public toolcall::CommandMemory {
public:
    explicit SharedCommandMemory(std::shared_ptr<memory::MemoryServiceImpl> memory) : memory_(std::move(memory)) {}
    void remember(const chat::AgentContext& context, toolcall::BackgroundCommand command) override {
        const std::string command_id = command.command_id;
        memory_->add_background_command(context, command.command_id, std::move(command.command_line),
                                        std::move(command.cwd), std::move(command.toolcall_id));
        if (!command.preview_url.empty())
            memory_->set_command_preview_url(context, command_id, std::move(command.preview_url));
    }
    std::optional<std::string> command_id_of(const chat::AgentContext& context, std::string_view toolcall_id) override {
        return memory_->find_command_id_by_toolcall_id(context, std::string(toolcall_id));
    }
    void record_preview_url(const chat::AgentContext& context, std::string_view command_id, std::string url) override {
        memory_->set_command_preview_url(context, std::string(command_id), std::move(url));
    }

private:
    std::shared_ptr<memory::MemoryServiceImpl> memory_;
};

// The core memory tool's view of the core memory service.
class CoreMemoryTools final : public toolcall::CoreMemoryToolService {
public:
    explicit CoreMemoryTools(std::shared_ptr<memory::CoreMemoryServiceImpl> service) : service_(std::move(service)) {}

    boost::asio::awaitable<std::expected<std::vector<std::optional<toolcall::AddedCoreMemory>>, std::string>>
    add_core_memories(chat::AgentContext context, toolcall::CoreMemoryScope scope, std::string plan_item_id,
                      std::vector<toolcall::NewCoreMemory> memories) override {
        std::vector<memory::NewCoreMemory> items;
        for (auto& m : memories) items.push_back(convert(std::move(m)));
        if (scope == toolcall::CoreMemoryScope::user) {
            auto added = co_await service_->add_core_memories<memory::UserCoreMemoryEntity>(
                std::move(context), std::move(plan_item_id), std::move(items));
            if (!added) co_return std::unexpected(added.error().text());
            co_return results_of(*added);
        }
        auto added = co_await service_->add_core_memories<memory::ProjectCoreMemoryEntity>(
            std::move(context), std::move(plan_item_id), std::move(items));
        if (!added) co_return std::unexpected(added.error().text());
        co_return results_of(*added);
    }
    boost::asio::awaitable<std::expected<void, std::string>> update_core_memory(
        chat::AgentContext context, toolcall::CoreMemoryScope scope, std::string plan_item_id, std::string memento_id,
        toolcall::NewCoreMemory m) override {
        auto item = convert(std::move(m));
        if (scope == toolcall::CoreMemoryScope::user) {
            auto r = co_await service_->update_core_memory<memory::UserCoreMemoryEntity>(
                std::move(context), std::move(plan_item_id), std::move(memento_id), std::move(item));
            if (!r) co_return std::unexpected(r.error().text());
            co_return std::expected<void, std::string>();
        }
        auto r = co_await service_->update_core_memory<memory::ProjectCoreMemoryEntity>(
            std::move(context), std::move(plan_item_id), std::move(memento_id), std::move(item));
        if (!r) co_return std::unexpected(r.error().text());
        co_return std::expected<void, std::string>();
    }
    boost::asio::awaitable<std::expected<void, std::string>> delete_core_memory(
        chat::AgentContext context, toolcall::CoreMemoryScope scope, std::string plan_item_id,
        std::string memento_id) override {
        if (scope == toolcall::CoreMemoryScope::user) {
            auto r = co_await service_->delete_core_memory<memory::UserCoreMemoryEntity>(
                std::move(context), std::move(plan_item_id), std::move(memento_id));
            if (!r) co_return std::unexpected(r.error().text());
            co_return std::expected<void, std::string>();
        }
        auto r = co_await service_->delete_core_memory<memory::ProjectCoreMemoryEntity>(
            std::move(context), std::move(plan_item_id), std::move(memento_id));
        if (!r) co_return std::unexpected(r.error().text());
        co_return std::expected<void, std::string>();
    }
    boost::asio::awaitable<std::expected<std::optional<toolcall::StoredCoreMemory>, std::string>> get_core_memory(
        chat::AgentContext context, toolcall::CoreMemoryScope scope, std::string memento_id) override {
        if (scope == toolcall::CoreMemoryScope::user) {
            auto r = co_await service_->get_core_memory<memory::UserCoreMemoryEntity>(std::move(context),
                                                                                       std::move(memento_id));
            if (!r) co_return std::unexpected(r.error().text());
            co_return stored_of(*r);
        }
        auto r = co_await service_->get_core_memory<memory::ProjectCoreMemoryEntity>(std::move(context),
                                                                                      std::move(memento_id));
        if (!r) co_return std::unexpected(r.error().text());
        co_return stored_of(*r);
    }
    boost::asio::awaitable<std::expected<toolcall::CoreMemoryScope, std::string>> get_core_memory_scope_by_id(
        std::string memento_id) override {
        auto r = co_await service_->get_core_memory_scope_by_id(std::move(memento_id));
        if (!r) co_return std::unexpected(r.error().text());
        co_return *r == memory::CoreMemoryScope::user ? toolcall::CoreMemoryScope::user : toolcall::CoreMemoryScope::project;
    }

private:
    static memory::NewCoreMemory convert(toolcall::NewCoreMemory m) {
        return {std::move(m.title), std::move(m.keywords), std::move(m.content),
                static_cast<memory::CoreMemoryVia>(m.via), static_cast<memory::CoreMemoryCategory>(m.category)};
    }
    template <class E>
    static std::optional<toolcall::StoredCoreMemory> stored_of(const std::optional<E>& e) {
        if (!e) return std::nullopt;
        return toolcall::StoredCoreMemory{e->memento_id, e->title, e->content, e->keywords};
    }
    template <class E>
    static std::vector<std::optional<toolcall::AddedCoreMemory>> results_of(
        const std::vector<memory::CoreMemoryAddResult<E>>& added) {
        std::vector<std::optional<toolcall::AddedCoreMemory>> out;
        for (const auto& a : added) {
            if (!a.memory) continue;  // a surplus eviction, not one of the memories handed over
            toolcall::AddedCoreMemory item{a.memory->memento_id, std::nullopt};
            if (a.eviction_snapshot)
                item.evicted = toolcall::StoredCoreMemory{a.eviction_snapshot->memento_id, a.eviction_snapshot->title,
                                                          a.eviction_snapshot->content,
                                                          a.eviction_snapshot->keywords.value_or(std::vector<std::string>())};
            out.push_back(std::move(item));
        }
        return out;
    }

    std::shared_ptr<memory::CoreMemoryServiceImpl> service_;
};

// The condensing tool's view of the project memento kept in its file.
class MementoTools final : public toolcall::ShallowMementoService {
public:
    explicit MementoTools(std::shared_ptr<memory::ShallowMementoService> service) : service_(std::move(service)) {}

    boost::asio::awaitable<std::uint64_t> memento_length_limit(chat::AgentContext) override {
        co_return service_->get_memento_string_limit();
    }
    boost::asio::awaitable<std::expected<std::optional<toolcall::ProjectShallowMementoEntity>, std::string>>
    get_project_shallow_memento(chat::AgentContext context) override {
        auto found = co_await service_->get_memento(std::move(context));
        if (!found) co_return std::unexpected(std::move(found.error()));
        if (!*found) co_return std::optional<toolcall::ProjectShallowMementoEntity>();
        co_return std::optional<toolcall::ProjectShallowMementoEntity>(convert(std::move(**found)));
    }
    boost::asio::awaitable<std::expected<toolcall::ProjectShallowMementoEntity, std::string>>
    rewrite_project_shallow_memento(chat::AgentContext context, std::string memento) override {
        auto saved = co_await service_->update_memento(std::move(context), std::move(memento));
        if (!saved) co_return std::unexpected(std::move(saved.error()));
        co_return convert(std::move(*saved));
    }

private:
    static toolcall::ProjectShallowMementoEntity convert(memory::ProjectShallowMementoEntity e) {
        return {std::move(e.shallow_memento_id), std::move(e.user_id), std::move(e.workspace_id), std::move(e.memento)};
    }

    std::shared_ptr<memory::ShallowMementoService> service_;
};

}  // namespace

void wire_domain_services(ComponentContainer& c, const dal::AgentDbConnection& db, const ModuleInputs& inputs) {
    namespace uc = user_configuration;
    auto handles = inputs.handles ? inputs.handles : make_process_handles(base::task_runtime().executor());
    // The user's configuration reads the core memory service (its incidental block) and the core
    // memory service reads the user's switch: the switch reaches the configuration service at call time.
    auto configuration_cell = std::make_shared<std::weak_ptr<uc::ConfigurationService>>();
    // The module holds the model catalogue; the components below keep plain pointers to it.
    c.provide<model::SharedModelManager>([handles](ComponentContainer&) { return handles->model_manager; });
    model::SharedModelManager* const manager = handles->model_manager.get();
    namespace mrp = multi_root_path;
    namespace sd = system_diagnosis;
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
    c.bind<content_security::ContentSecurityService, content_security::ContentSecurityServiceImpl>();
    c.provide<chat::ChatService>([manager, db](ComponentContainer& c) {
        auto made = std::make_shared<chat::ChatServiceImpl>(
            chat::ChatErrorToStatus(&handler::chat_error_status_unlogged), c.resolve<chat_session::ChatSessionService>(),
            c.resolve<chat_message::ChatMessageService>(), c.resolve<chat_turn::ChatTurnService>(),
            c.resolve<task::TaskServiceV2>(), c.resolve<task::CloudTaskService>(),
            c.resolve<toolcall::AgentSnapshotService>(), c.resolve<chat::GeneralChatService>(),
            c.resolve<prompt::ChatPromptBuilder>(), c.resolve<model::AutoModePrefetch>(),
            c.resolve<model::AutoModeCatalogue>(), c.resolve<history_v2::HistoryV2Service>(),
            c.resolve<agent::AgentService>(), c.resolve<model::ModelService>(), c.resolve<ckg::CKGService>(),
            c.resolve<memory::CoreMemoryService>(), c.resolve<worktree::WorktreeService>(),
            c.resolve<content_security::ContentSecurityService>());
        chat::ChatServiceOptions options;
        options.model_manager = manager;
        // Each chat also starts the agent database's optimisation step.
        options.db_optimization = database_optimization_step(db);
        options.rule_registry = c.resolve<rules::ProjectRuleRegistry>();
        options.todo_lists = c.resolve<todo_list::TodoListService>();
        made->set_options(std::move(options));
        return made;
    });
    c.bind<project::ProjectService, project::ProjectServiceImpl, project::ProjectRepository, chat::ChatService>();
    c.bind<project::ProjectRepository, project::ProjectRepositoryImpl>(db);
    c.bind<apply::FastApplyRecordRepository, apply::FastApplyRecordRepositoryImpl>(db);
    c.provide<apply::ApplyService>([manager](ComponentContainer& c) {
        apply::ApplyServiceOptions options;
        options.model_manager = manager;
        return std::make_shared<apply::ApplyServiceImpl>(c.resolve<model::ModelService>(),
                                                         c.resolve<apply::FastApplyRecordRepository>(),
                                                         c.resolve<chat_turn::ChatTurnService>(), std::move(options));
    });
    c.bind<uc::ConfigurationRepository, uc::ConfigurationRepositoryImpl, memory::ShallowMementoService,
           memory::CoreMemoryService>(db);
    c.provide<uc::ConfigurationService>([configuration_cell](ComponentContainer& c) {
        auto made = std::make_shared<uc::ConfigurationServiceImpl>(c.resolve<uc::ConfigurationRepository>());
        *configuration_cell = made;
        return made;
    });
    c.bind<prompt::ChatPromptBuilder, prompt::ChatPromptBuilderImpl, locale::LocaleService, uc::ConfigurationService>();
    c.bind<toolcall::ToolcallRepository, toolcall::ToolcallRepositoryImpl>();
    c.bind<toolcall::ApplyOperations, apply::ToolcallApplyOperations, apply::ApplyService>();
    c.bind<toolcall::AgentSnapshotService, toolcall::InMemoryAgentSnapshotService>();
    // The tools remember their background commands in the memory service's one record.
    c.provide<toolcall::CommandMemory>([](ComponentContainer& c) -> std::shared_ptr<toolcall::CommandMemory> {
        auto memory = std::dynamic_pointer_cast<memory::MemoryServiceImpl>(c.resolve<memory::MemoryService>());
        if (!memory) return std::make_shared<toolcall::RememberedCommands>();
        return std::make_shared<SharedCommandMemory>(std::move(memory));
    });
    c.bind<toolcall::CodeGraph, toolcall::CKGCodeGraph>();
    c.bind<toolcall::DiagnosticService, toolcall::UnavailableDiagnosticService>();
    c.bind<toolcall::SearchService, web_search::BackendSearchService>();
    c.bind<toolcall::McpService, toolcall::McpServiceImpl>();
    c.provide<toolcall::ToolcallService>([](ComponentContainer& c) -> std::shared_ptr<toolcall::ToolcallService> {
        // Resolved left to right, as `bind` does.
        std::tuple handles{c.resolve<toolcall::ToolcallRepository>(), c.resolve<toolcall::ApplyOperations>(),
                           c.resolve<toolcall::AgentSnapshotService>(), c.resolve<toolcall::CommandMemory>(),
                           c.resolve<toolcall::CodeGraph>(), c.resolve<toolcall::TodoListService>(),
                           c.resolve<toolcall::DiagnosticService>(), c.resolve<uc::ConfigurationService>(),
                           c.resolve<toolcall::SearchService>()};
        auto service = std::apply(
            [](auto&... h) { return std::make_shared<toolcall::ToolcallServiceImpl>(std::move(h)...); }, handles);
        // The server's v3 tool calls run through wrappers of the v3 tools.
        wire_wrapped_v3_tools(service);
        return service;
    });
    // The core memory tool works on the core memory service.
    c.provide<toolcall::CoreMemoryToolService>([](ComponentContainer& c) -> std::shared_ptr<toolcall::CoreMemoryToolService> {
        auto service = std::dynamic_pointer_cast<memory::CoreMemoryServiceImpl>(c.resolve<memory::CoreMemoryService>());
        auto tools = std::dynamic_pointer_cast<toolcall::ToolcallServiceImpl>(c.resolve<toolcall::ToolcallService>());
        if (!service) return std::make_shared<toolcall::UnavailableCoreMemoryToolService>();
        auto made = std::make_shared<CoreMemoryTools>(std::move(service));
        if (tools) tools->set_core_memory_service(made);
        return made;
    });
    // The condensing tool reads and rewrites the memento file.
    c.provide<toolcall::ShallowMementoService>([](ComponentContainer& c) -> std::shared_ptr<toolcall::ShallowMementoService> {
        auto made = std::make_shared<MementoTools>(c.resolve<memory::ShallowMementoService>());
        if (auto tools = std::dynamic_pointer_cast<toolcall::ToolcallServiceImpl>(c.resolve<toolcall::ToolcallService>()))
            tools->set_memento_service(made);
        return made;
    });
    c.bind<git::GitService, git::UnavailableGitService>();
    c.bind<commercial::CommercialService, commercial::UnavailableCommercialService>();
    c.bind<privacy_mode::PrivacyModeService, privacy_mode::PrivacyModeServiceImpl>();
    c.bind<multimodal::MultimodalService, multimodal::MultimodalServiceImpl>();
    c.bind<summary::SummaryRepository, summary::SummaryRepositoryImpl>(db);
    c.bind<summary::SummaryService, summary::SummaryServiceImpl, summary::SummaryRepository>();
    c.bind<mrp::MultiRootPathRepository, mrp::MultiRootPathRepositoryImpl>(db);
    c.bind<mrp::MultiRootPathService, mrp::MultiRootPathServiceImpl, mrp::MultiRootPathRepository>();
    c.bind<sd::SystemDiagnosisService, sd::UnavailableSystemDiagnosisService>();
    c.bind<abtest::AbTestConfigService, abtest::AbTestConfigServiceImpl>();
    // The builtin skills: their six switches are answered by the A/B service, the knowledges gate
    // also by the user's configuration.
    c.provide<abtest::BuiltinSkillAbTests>([](ComponentContainer& c) {
        return std::dynamic_pointer_cast<abtest::BuiltinSkillAbTests>(c.resolve<abtest::AbTestConfigService>());
    });
    c.provide<skill::BuiltinSkillSync>([configuration_cell](ComponentContainer& c) {
        return std::make_shared<skill::BuiltinSkillSyncImpl>(c.resolve<abtest::BuiltinSkillAbTests>(),
                                                             user_knowledges_switch(configuration_cell));
    });
    c.provide<memory::CoreMemoryService>([db, configuration_cell, manager](ComponentContainer& c) {
        auto abtest = c.resolve<abtest::AbTestConfigService>();
        memory::CoreMemoryServiceDeps deps;
        deps.repository = std::make_shared<memory::CoreMemoryRepository>(db, memory::hybrid_config_loader(abtest));
        deps.snapshots = std::make_shared<memory::PlanItemCoreMemorySnapshotServiceImpl>(
            std::make_shared<memory::PlanItemCoreMemorySnapshotRepository>(db));
        deps.abtest = abtest;
        deps.estimate_tokens = [](std::string_view text) -> std::int64_t { return history_v2::estimate_text_tokens(text); };
        deps.user_core_memory_switch = [configuration_cell](chat::AgentContext context)
            -> boost::asio::awaitable<std::expected<std::optional<bool>, std::string>> {
            auto configuration = configuration_cell->lock();
            if (!configuration) co_return std::optional<bool>();
            std::string user = context.user_info.user_id;
            auto entity = co_await configuration->get_conf_by_user_id(std::move(context), std::move(user));
            if (!entity) co_return std::unexpected(entity.error().text());
            co_return std::optional<bool>(entity->configuration.core_memory.ce);
        };
        deps.user_shallow_memento_switch = [configuration_cell](chat::AgentContext context)
            -> boost::asio::awaitable<std::expected<std::optional<bool>, std::string>> {
            auto configuration = configuration_cell->lock();
            if (!configuration) co_return std::optional<bool>();
            std::string user = context.user_info.user_id;
            auto entity = co_await configuration->get_conf_by_user_id(std::move(context), std::move(user));
            if (!entity) co_return std::unexpected(entity.error().text());
            co_return std::optional<bool>(entity->configuration.shallow_memento.enabled);
        };
        deps.catalogue = [manager](chat::AgentContext context, model::RawChatFunction function)
            -> boost::asio::awaitable<std::optional<std::vector<model::ModelConfigInfo>>> {
            auto state = co_await manager->read();
            co_return model::get_scene_models(*state, context, function);
        };
        return std::make_shared<memory::CoreMemoryServiceImpl>(std::move(deps));
    });
    c.bind<rules::RuleService, rules::UnavailableRuleService>();
    c.bind<memory::ChatMemoryService, memory::ChatMemoryServiceImpl>();
    {
        memory::ChatMemorySources sources;
        sources.user_settings = [configuration_cell](chat::AgentContext context)
            -> boost::asio::awaitable<std::optional<memory::ChatMemorySettings>> {
            auto configuration = configuration_cell->lock();
            if (!configuration) co_return std::nullopt;
            std::string user = context.user_info.user_id;
            auto entity = co_await configuration->get_conf_by_user_id(std::move(context), std::move(user));
            if (!entity) co_return std::nullopt;
            const auto& section = entity->configuration.chat_memory;
            co_return memory::ChatMemorySettings{section.enabled, section.available, section.with_history_enabled};
        };
        sources.server_experiment = [manager](chat::AgentContext context) -> boost::asio::awaitable<std::optional<bool>> {
            auto entry = co_await model::get_user_model_entry(*manager, std::move(context));
            if (!entry) co_return std::nullopt;
            co_return entry->enable_include_related_history_in_memory;
        };
        memory::install_chat_memory_gates(std::make_shared<const memory::ChatMemoryGates>(std::move(sources)));
    }
    c.bind<plan::ContextObtainerService, plan::ContextObtainerServiceImpl, memory::CoreMemoryService, rules::RuleService,
           memory::ChatMemoryService>();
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
