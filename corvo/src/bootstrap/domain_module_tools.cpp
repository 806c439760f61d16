#include "bootstrap/domain_module_parts.hpp"

#include "bootstrap/agent_v3_module.hpp"
#include "bootstrap/database_optimization.hpp"
#include "domain/agent/agent_service.hpp"
#include "domain/apply/apply_service_impl.hpp"
#include "domain/chat/chat_service.hpp"
#include "domain/chat/general_chat_service.hpp"
#include "domain/ckg/ckg_service.hpp"
#include "domain/content_security/content_security_service.hpp"
#include "domain/task/cloud_task_service.hpp"
#include "domain/task/task_service_v2.hpp"
#include "handler/chat/chat_handler.hpp"
#include "handler/status.hpp"
#include "domain/chat_message/chat_message_service.hpp"
#include "domain/chat_session/chat_session_service.hpp"
#include "domain/chat_turn/chat_turn_repository.hpp"
#include "domain/chat_turn/chat_turn_service.hpp"
#include "domain/commercial/commercial_service.hpp"
#include "domain/git/git_service_impl.hpp"
#include "domain/history_v2/history_v2_service.hpp"
#include "domain/locale/locale_service.hpp"
#include "domain/records/memory/background_commands.hpp"
#include "domain/memory/memory_service.hpp"
#include "domain/memory/core_memory/core_memory_service.hpp"
#include "domain/model/auto_mode_catalogue.hpp"
#include "domain/model/model_info_sync.hpp"
#include "domain/model/model_manager.hpp"
#include "domain/model/service/model_service.hpp"
#include "domain/multimodal/multimodal_service.hpp"
#include "domain/prompt/chat_builder.hpp"
#include "domain/todo_list/todo_list_service.hpp"
#include "domain/multi_root_path/multi_root_path_service.hpp"
#include "domain/privacy_mode/privacy_mode_service_impl.hpp"
#include "domain/project/project_service.hpp"
#include "domain/rules/rule_service.hpp"
#include "domain/summary/summary_service.hpp"
#include "domain/snapshot/agent_snapshot_service_impl.hpp"
#include "domain/system_diagnosis/system_diagnosis_service_impl.hpp"
#include "domain/toolcall/diagnostic_facade.hpp"
#include "domain/toolcall/mcp_service.hpp"
#include "domain/toolcall/toolcall_service.hpp"
#include "domain/user_configuration/configuration_service.hpp"
#include "domain/worktree/worktree_service.hpp"
#include "corvo/base/env.hpp"
#include "corvo/base/runtime.hpp"

namespace corvo::bootstrap {

namespace {

// The project's folder, as the snapshot service reads it.
class ProjectFolderLookup final : public snapshot::ProjectFolders {
public:
    explicit ProjectFolderLookup(std::shared_ptr<project::ProjectRepository> projects) : projects_(std::move(projects)) {}
    boost::asio::awaitable<std::expected<std::optional<snapshot::ProjectFolder>, std::string>> find_by_project_id(
        std::string project_id) override {
        auto found = co_await projects_->find_by_project_id(std::move(project_id));
        if (!found) co_return std::unexpected(found.error().text());
        if (!*found) co_return std::optional<snapshot::ProjectFolder>();
        co_return snapshot::ProjectFolder{(*found)->workspace_status.value_or(""), (*found)->absolute_path};
    }

private:
    std::shared_ptr<project::ProjectRepository> projects_;
};

// Both snapshot stores keep their files under FILE_BASE_DIR: the git store a folder per session
// (<base>/<session id>/v2), the database chain its content files per project; the chain's rows
// are in the agent database. Without the folder nothing is recorded.
void wire_snapshot_services(ComponentContainer& c, const dal::AgentDbConnection& db) {
    auto base = base::read_env_var(base::env::file_base_dir);
    if (!base || base->empty()) {
        c.bind<snapshot::AgentSnapshotService, snapshot::UnavailableAgentSnapshotService>();
        return;
    }
    const std::filesystem::path folder(*base);
    c.provide<snapshot::SnapshotService>([db, folder](ComponentContainer&) {
        return std::make_shared<snapshot::SnapshotServiceImpl>(db, folder);
    });
    c.provide<snapshot::v2::SnapshotService>([folder](ComponentContainer&) {
        return std::make_shared<snapshot::v2::SnapshotServiceImpl>(std::make_shared<snapshot::v2::SnapshotRepository>(folder));
    });
    c.provide<snapshot::AgentSnapshotService>([folder](ComponentContainer& c) {
        snapshot::AgentSnapshotComponents parts{
            .v1 = c.resolve<snapshot::SnapshotService>(),
            .v2 = c.resolve<snapshot::v2::SnapshotService>(),
            .projects = std::make_shared<ProjectFolderLookup>(c.resolve<project::ProjectRepository>()),
            .sessions = c.resolve<chat_session::ChatSessionRepository>(),
            .messages = c.resolve<chat_message::ChatMessageRepository>(),
            .turns = c.resolve<chat_turn::ChatTurnService>(),
            .roots = c.resolve<multi_root_path::MultiRootPathService>(),
            .ide = std::make_shared<snapshot::IdeSnapshotCommands>(),
            .base_folder = folder,
        };
        return std::make_shared<snapshot::AgentSnapshotServiceImpl>(std::move(parts));
    });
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
            c.resolve<snapshot::AgentSnapshotService>(), c.resolve<chat::GeneralChatService>(),
            c.resolve<prompt::ChatPromptBuilder>(), c.resolve<model::AutoModePrefetch>(),
            c.resolve<model::AutoModeCatalogue>(), c.resolve<history_v2::HistoryV2Service>(),
            c.resolve<agent::AgentService>(), c.resolve<model::ModelService>(), c.resolve<ckg::CKGService>(),
            c.resolve<memory::CoreMemoryService>(), c.resolve<worktree::WorktreeService>(),
            c.resolve<content_security::ContentSecurityService>());
        chat::ChatServiceOptions options;
        options.model_manager = manager;
        // Each chat also starts the agent database's optimisation step.
        options.db_optimization = database_optimization_step(db);
        options.rule_registry = c.resolve<rules::RuleServiceRegistry>();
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
    wire_snapshot_services(c, db);
    // The tools remember their background commands in the memory service's one record.
    c.provide<toolcall::CommandMemory>(&remembered_commands);
    c.bind<diagnostic::DiagnosticRepository, diagnostic::DiagnosticRepositoryImpl>();
    c.bind<diagnostic::DiagnosticService, diagnostic::DiagnosticServiceImpl, diagnostic::DiagnosticRepository>();
    c.provide<toolcall::DiagnosticService>([](ComponentContainer& c) -> std::shared_ptr<toolcall::DiagnosticService> {
        return std::make_shared<toolcall::FacadeDiagnosticService>(c.resolve<diagnostic::DiagnosticService>());
    });
    c.bind<web_search::SearchService, web_search::SearchServiceImpl>();
    c.bind<toolcall::McpService, toolcall::McpServiceImpl>();
    c.provide<toolcall::ToolcallService>([](ComponentContainer& c) -> std::shared_ptr<toolcall::ToolcallService> {
        // Resolved left to right, as `bind` does.
        std::tuple handles{c.resolve<toolcall::ToolcallRepository>(), c.resolve<toolcall::ApplyOperations>(),
                           c.resolve<snapshot::AgentSnapshotService>(), c.resolve<toolcall::CommandMemory>(),
                           c.resolve<ckg::CKGService>(), c.resolve<toolcall::TodoListService>(),
                           c.resolve<toolcall::DiagnosticService>(), c.resolve<uc::ConfigurationService>(),
                           c.resolve<web_search::SearchService>()};
        auto service = std::apply(
            [](auto&... h) { return std::make_shared<toolcall::ToolcallServiceImpl>(std::move(h)...); }, handles);
        // The server's v3 tool calls run through wrappers of the v3 tools.
        wire_wrapped_v3_tools(service);
        return service;
    });
    // The core memory tool works on the core memory service.
    c.provide<toolcall::CoreMemoryToolService>(&core_memory_tools);
    // The condensing tool reads and rewrites the memento file.
    c.provide<toolcall::ShallowMementoService>(&memento_tools);
    c.bind<git::GitService, git::GitServiceImpl, model::ModelService>();
    c.bind<commercial::CommercialService, commercial::CommercialServiceImpl>();
    c.bind<privacy_mode::PrivacyModeService, privacy_mode::PrivacyModeServiceImpl>();
    c.bind<multimodal::MultimodalService, multimodal::MultimodalServiceImpl>();
    c.bind<summary::SummaryRepository, summary::SummaryRepositoryImpl>(db);
    c.bind<summary::SummaryService, summary::SummaryServiceImpl, summary::SummaryRepository>();
    c.bind<mrp::MultiRootPathRepository, mrp::MultiRootPathRepositoryImpl>(db);
    c.bind<mrp::MultiRootPathService, mrp::MultiRootPathServiceImpl, mrp::MultiRootPathRepository>();
    c.provide<sd::SystemDiagnosisService>([handles, manager](ComponentContainer& c) {
        model::ModelSyncDeps deps{c.resolve<model::LocalConfigSource>(), handles->model_config_cache->get(), manager};
        sd::ModelInfoRefresh refresh = [deps](chat::AgentContext context,
                                              model::RawChatFunction function) -> boost::asio::awaitable<void> {
            (void)co_await model::refresh_model_config(deps, std::move(context), function);
        };
        return std::make_shared<sd::SystemDiagnosisServiceImpl>(c.resolve<model::ModelService>(), manager,
                                                                std::move(refresh));
    });
    wire_skill_and_memory_services(c, db, manager, configuration_cell);
}

}  // namespace corvo::bootstrap
