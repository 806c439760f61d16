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

#include "corvo/base/runtime.hpp"

namespace corvo::bootstrap {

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

// A user's memory switch as their configuration holds it (`Pick`, a lambda without captures, reads
// it); no answer while the configuration service is gone.
template <class Pick>
auto user_memory_switch(ConfigurationCell cell, Pick) {
    return [cell](chat::AgentContext context) -> boost::asio::awaitable<std::expected<std::optional<bool>, std::string>> {
        auto configuration = cell->lock();
        if (!configuration) co_return std::optional<bool>();
        std::string user = context.user_info.user_id;
        auto entity = co_await configuration->get_conf_by_user_id(std::move(context), std::move(user));
        if (!entity) co_return std::unexpected(entity.error().text());
        co_return std::optional<bool>(Pick{}(entity->configuration));
    };
}

}  // namespace

void wire_tool_and_memory_services(ComponentContainer& c, const dal::AgentDbConnection& db,
                                   std::shared_ptr<ProcessHandles> handles, ConfigurationCell configuration_cell) {
    namespace uc = user_configuration;
    namespace mrp = multi_root_path;
    namespace sd = system_diagnosis;
    model::SharedModelManager* const manager = handles->model_manager.get();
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
        deps.user_core_memory_switch =
            user_memory_switch(configuration_cell, [](const auto& conf) { return conf.core_memory.ce; });
        deps.user_shallow_memento_switch =
            user_memory_switch(configuration_cell, [](const auto& conf) { return conf.shallow_memento.enabled; });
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
}

}  // namespace corvo::bootstrap
