// The services the context resolvers take from the module (doc sets, interaction flows), the
// rules and the history service.
#include "bootstrap/domain_module_parts.hpp"

#include "domain/docset/docset_service_impl.hpp"
#include "domain/history_v2/history_v2_service.hpp"
#include "domain/interaction_flow/interaction_flow_service.hpp"
#include "domain/model/service/model_service.hpp"
#include "domain/rules/rule_service.hpp"
#include "domain/rules/rules_attachment.hpp"
#include "domain/todo_list/todo_list_service.hpp"

namespace corvo::bootstrap {

// The makers run at resolution, so the repositories and services they name may be provided by
// other wiring functions, before or after this one. The manager is kept as a plain pointer and
// must outlive the history service.
void wire_rules_and_history_services(ComponentContainer& c, const dal::AgentDbConnection& db,
                                     model::SharedModelManager* manager) {
    // Services the context resolvers take from the module.
    c.bind<docset::DocsetService, docset::DocsetServiceImpl>();
    c.bind<interaction_flow::InteractionFlowService, interaction_flow::InteractionFlowServiceImpl>();

    c.bind<rules::RulesAttachmentRepository, rules::RulesAttachmentRepositoryImpl>(db);
    // A concrete class registered under its own type. It resolves the same attachment repository
    // instance as the rule service, so both work on the same attachments.
    c.provide<rules::RuleServiceRegistry>([](ComponentContainer& c) {
        return std::make_shared<rules::RuleServiceRegistry>(rules::ide_rule_details(),
                                                            c.resolve<rules::RulesAttachmentRepository>());
    });
    c.provide<history_v2::HistoryV2Service>([manager](ComponentContainer& c) {
        auto history = c.resolve<history_v2::HistoryV2Repository>();
        auto todos = c.resolve<todo_list::TodoListService>();
        auto models = c.resolve<model::ModelService>();
        auto server_history = c.resolve<history_v2::ServerHistoryRepository>();
        history_v2::HistoryServiceHooks hooks;
        hooks.rules = c.resolve<rules::RuleServiceRegistry>();
        hooks.model_manager = manager;
        return std::make_shared<history_v2::HistoryV2ServiceImpl>(std::move(history), std::move(todos),
                                                                  std::move(models), std::move(server_history),
                                                                  std::move(hooks));
    });
}

}  // namespace corvo::bootstrap
