#include "domain/context_resolver/manager.hpp"
#include "domain/context_resolver/resolvers.hpp"

namespace corvo::context_resolver {

namespace {

// The two pointer types are distinct, so a service may be registered under either; the non-const
// one wins. A registered null pointer counts as absent, so the result is never null.
template <class Service, class StandIn>
std::shared_ptr<const Service> service_of(const framework::TypeRegistry* module) {
    if (module) {
        if (const auto* s = module->try_get_global<std::shared_ptr<Service>>(); s && *s) return *s;
        if (const auto* s = module->try_get_global<std::shared_ptr<const Service>>(); s && *s) return *s;
    }
    return std::make_shared<const StandIn>();
}

}  // namespace

std::shared_ptr<const ResolverRegistry> build_resolver_registry(const framework::TypeRegistry* module) {
    auto registry = std::make_shared<ResolverRegistry>();
    registry->insert(std::make_shared<CodeCurrentEditorResolver>());
    registry->insert(std::make_shared<CodeUserMessageResolver>());
    registry->insert(std::make_shared<CodeSelectionResolver>());
    registry->insert(std::make_shared<TerminalContextResolver>());
    registry->insert(std::make_shared<CustomRuleResolver>());
    // The service is chosen here once and kept by the resolver, so later changes in the module do
    // not reach it.
    registry->insert(std::make_shared<DocsetResolver>(
        service_of<docset::DocsetService, docset::UnavailableDocsetService>(module)));
    registry->insert(std::make_shared<LintErrorResolver>());
    registry->insert(std::make_shared<WebSearchResolver>());
    registry->insert(std::make_shared<UserInteractionResolver>());
    registry->insert(std::make_shared<CodeBrowserSelectionResolver>());
    registry->insert(std::make_shared<LogMessageResolver>());
    registry->insert(std::make_shared<ProblemResolver>());
    registry->insert(std::make_shared<FileDiffResolver>(
        service_of<interaction_flow::InteractionFlowService, interaction_flow::UnavailableInteractionFlowService>(
            module)));
    registry->insert(std::make_shared<SlashCommandResolver>());
    return registry;
}

}  // namespace corvo::context_resolver
