// The domain module's wiring in its order, the overrides a test build installs, and the module
// built over the agent database (once per process).
#include "bootstrap/domain_module.hpp"
#include "bootstrap/domain_module_parts.hpp"

#include "bootstrap/agent_v3_module.hpp"
#include "bootstrap/once_cell.hpp"
#include "bootstrap/relay_tunnel_builder.hpp"
#include "domain/agent/agent_service.hpp"
#include "domain/agent_run/agent_run_repository.hpp"
#include "domain/agent_v3/agent_v3_service.hpp"
#include "domain/chat/chat_model_helpers.hpp"
#include "domain/chat/general_chat_service_impl.hpp"
#include "domain/chat_message/chat_message_repository.hpp"
#include "domain/chat_message/chat_message_service.hpp"
#include "domain/chat_session/chat_session_repository.hpp"
#include "domain/chat_session/chat_session_service.hpp"
#include "domain/chat_turn/chat_turn_repository.hpp"
#include "domain/chat_turn/chat_turn_service.hpp"
#include "domain/ckg/ckg_service.hpp"
#include "domain/history_v2/history_v2_service.hpp"
#include "domain/history_v2/server_history_repository.hpp"
#include "domain/locale/locale_service.hpp"
#include "domain/model/service/model_service.hpp"
#include "domain/plan/plan_service_v2.hpp"
#include "domain/skill/skill_listing.hpp"
#include "domain/skill/skill_roots.hpp"
#include "domain/stores/history_v2/history_v2_repository.hpp"
#include "domain/task/task_repository.hpp"
#include "domain/task/task_service_v2.hpp"
#include "domain/user_configuration/configuration_service.hpp"
#include "domain/worktree/worktree_repository.hpp"
#include "domain/worktree/worktree_service.hpp"
#include "handler/router.hpp"

#include "corvo/base/runtime.hpp"

namespace corvo::bootstrap {

// Builds a check that asks the configuration service, at each call, whether the user's knowledges
// are enabled. The cell may still be empty when the check is made, since only a call looks into
// it. A missing service or a failed read is an error with text, not false, so the caller can tell
// "off" from "unknown".
skill::UserKnowledgesSwitch user_knowledges_switch(ConfigurationCell cell) {
    return [cell](chat::AgentContext context, std::string user) -> boost::asio::awaitable<std::expected<bool, std::string>> {
        // The lock keeps the service alive across the await below, even if its last other owner
        // lets go meanwhile.
        auto configuration = cell->lock();
        if (!configuration) co_return std::unexpected(std::string("configuration service not available"));
        auto entity = co_await configuration->get_conf_by_user_id(std::move(context), std::move(user));
        if (!entity) co_return std::unexpected(entity.error().text());
        co_return entity->configuration.knowledges.enabled;
    };
}


// The makers registered here run only when the container resolves their interface. A component may
// therefore name interfaces that are provided after it, but each of them must be present by the
// time of the build.
void wire_domain_services(ComponentContainer& c, const dal::AgentDbConnection& db, const ModuleInputs& inputs) {
    namespace uc = user_configuration;
    auto handles = inputs.handles ? inputs.handles : make_process_handles(base::task_runtime().executor());
    // The user's configuration reads the core memory service (its incidental block) and the core
    // memory service reads the user's switch: the switch reaches the configuration service at call time.
    auto configuration_cell = std::make_shared<std::weak_ptr<uc::ConfigurationService>>();
    // The module holds the model catalogue; the components below keep plain pointers to it.
    c.provide<model::SharedModelManager>([handles](ComponentContainer&) { return handles->model_manager; });
    // The plain pointer holds because the component above shares ownership of the same manager,
    // which so lives as long as the module. It has to be taken before the handles are moved away
    // at the end.
    model::SharedModelManager* const manager = handles->model_manager.get();
    c.bind<chat_turn::ChatTurnRepository, chat_turn::ChatTurnRepositoryImpl>(db);
    c.bind<chat_turn::ChatTurnService, chat_turn::ChatTurnServiceImpl, chat_turn::ChatTurnRepository>();
    c.bind<chat_message::ChatMessageRepository, chat_message::ChatMessageRepositoryImpl>(db);
    c.bind<chat_session::ChatSessionRepository, chat_session::ChatSessionRepositoryImpl>(db);
    c.bind<chat_session::ChatSessionService, chat_session::ChatSessionServiceImpl, chat_session::ChatSessionRepository>();
    c.bind<history_v2::HistoryV2Repository, history_v2::HistoryV2RepositoryImpl>(db);
    c.bind<history_v2::ServerHistoryRepository, history_v2::ServerHistoryRepositoryImpl>(db);
    // The five interfaces become constructor arguments after db, in this order, so a change to the
    // constructor's parameters must be matched here.
    c.bind<chat_message::ChatMessageService, chat_message::ChatMessageServiceImpl, chat_message::ChatMessageRepository,
           chat_session::ChatSessionService, chat_session::ChatSessionRepository, history_v2::HistoryV2Repository,
           chat_turn::ChatTurnRepository>(db);
    c.bind<locale::LocaleService, locale::LocaleServiceImpl>();
    c.bind<task::TaskRepository, task::TaskRepositoryImpl>(db);
    c.bind<agent_run::AgentRunRepository, agent_run::AgentRunRepositoryImpl>(db);
    wire_agent_v3_service(c, db, handles->model_manager);
    c.bind<task::TaskServiceV2, task::TaskServiceV2Impl, task::TaskRepository, plan::PlanServiceV2,
           history_v2::HistoryV2Service, agent_v3::AgentV3Service, agent_run::AgentRunRepository>();
    wire_cloud_task_services(c);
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
        // Only the cell is stored, so making this service does not resolve the configuration
        // service and cannot close a cycle through it.
        skills.user_knowledges = user_knowledges_switch(configuration_cell);
        options.skills = std::move(skills);
        // The custom model argument is ignored: the tunnel depends on the proxy and the calling
        // context. The coroutine reads the proxy from the closure, so the stored hook must outlive
        // a call in progress. It yields an id or an error, though its type also allows an empty
        // answer.
        options.tunnel_id = [proxy = custom_model_proxy](chat::AgentContext context, model::CustomModel)
            -> boost::asio::awaitable<std::expected<std::optional<std::string>, chat::GeneralChatError>> {
            auto asking = custom_model_tunnel_id(proxy, std::move(context));
            auto tunnel = co_await std::move(asking);
            // Code and message are both carried over, so the chat layer can still tell tunnel
            // failures apart.
            if (!tunnel) co_return std::unexpected(chat::GeneralChatError::with_code(tunnel.error().code, tunnel.error().message));
            co_return std::optional<std::string>(std::move(*tunnel));
        };
        return std::make_shared<chat::GeneralChatServiceImpl>(std::move(std::get<0>(handles)),
                                                              std::move(std::get<1>(handles)),
                                                              std::move(std::get<2>(handles)), std::move(options));
    });
    c.bind<agent::AgentRepository, agent::AgentRepositoryImpl>(db);
    c.bind<agent::AgentService, agent::AgentServiceImpl, agent::AgentRepository, model::ModelService,
           model::SharedModelManager>();
    // The chat entry's neighbours not built yet are stand-ins.
    c.bind<ckg::CKGService, ckg::CKGServiceImpl>();
    c.bind<worktree::WorktreeRepository, worktree::WorktreeRepositoryImpl>(db);
    // Written out because bind passes plain values before the handles, while this constructor
    // takes the manager and the default model after them.
    c.provide<worktree::WorktreeService>([manager](ComponentContainer& c) {
        return std::make_shared<worktree::WorktreeServiceImpl>(c.resolve<worktree::WorktreeRepository>(),
                                                               c.resolve<model::ModelService>(), manager,
                                                               chat::default_model_info());
    });
    wire_tool_and_memory_services(c, db, handles, configuration_cell);
    // The last use here of the handles and the cell, so both are moved; a call that needs them
    // must come before this one.
    wire_model_and_plan_services(c, db, inputs, std::move(handles), std::move(configuration_cell));
}

namespace {

// A function-local static is set up on first use, so overrides can be installed at any point of
// start-up, and a reader gets an empty function when none were.
ComponentOverrides& component_overrides() {
    static ComponentOverrides overrides;
    return overrides;
}

}  // namespace

// A second call replaces the first set; overrides are not merged. A module already built is not
// touched.
void install_component_overrides(ComponentOverrides overrides) { component_overrides() = std::move(overrides); }

// The container lives only for this call. The module keeps the made instances, while the makers
// and whatever only they captured go away with the container.
std::shared_ptr<const handler::ServiceModule> build_domain_module(const dal::AgentDbConnection& db,
                                                                  const ModuleInputs& inputs) {
    ComponentContainer container;
    wire_domain_services(container, db, inputs);
    // Overrides come after the wiring, since replacing an interface nobody provides throws, and
    // before the build, since replacing one already made throws too. An empty function tests false
    // and is skipped.
    if (const auto& overrides = component_overrides()) overrides(container);
    return container.build(handler::default_service_module());
}

std::shared_ptr<const handler::ServiceModule> global_module(const dal::AgentDbConnection& db,
                                                            const ModuleInputs& inputs) {
    // The cell holds one reference; the dispatcher that serves requests holds its own.
    static OnceCell<std::shared_ptr<const handler::ServiceModule>> cell;
    // Only the call that builds uses db and inputs; later calls get the existing module whatever
    // they pass.
    return cell.get_or_build([&] { return build_domain_module(db, inputs); });
}

}  // namespace corvo::bootstrap
