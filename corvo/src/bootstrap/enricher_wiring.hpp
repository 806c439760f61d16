#pragma once
// The context enricher's neighbours as the composition root gives them to the plan steps: the
// IDE commands of the request, the projects' rule services, the content check and the memory
// project of a workspace.

#include "bootstrap/component_container.hpp"
#include "domain/context_enricher/enricher_services.hpp"
#include "domain/rules/rule_service.hpp"
#include "domain/rules/rules_context.hpp"
#include "infrastructure/http/client.hpp"

namespace corvo::memory {
class CoreMemoryServiceImpl;
}

#include <functional>
#include <memory>

namespace corvo::bootstrap {

// The IDE's "getRulesDetails" and "listFolder" commands in the request's context.
std::shared_ptr<context_enricher::EnricherIde> enricher_ide_commands();

// A folder's listing as the LS tool shows it: sorted paths within the model's LS result limit
// (40000 characters unless the model says otherwise), with the limit notice when cut.
std::shared_ptr<context_enricher::LsListingRenderer> ls_tool_listing();

// The rules block of the project's rule service (masked as the request's configuration asks) and
// the turn's runtime environments, installed ones as the tools' hint shows them.
std::shared_ptr<rules::EnvironmentContextService> rules_environment_context(
    std::shared_ptr<rules::RuleServiceRegistry> registry);

// The prompts' core memories: the turn's agent, core memory kind and decoupling as the chat
// context reports them, rendered by the core memory service.
std::shared_ptr<context_enricher::CoreMemoryService> prompt_core_memories(
    std::shared_ptr<memory::CoreMemoryServiceImpl> service);

// The repository wiki of a workspace: the back end's record of it, through `client` (the
// gateway's client of the request without one), and the repository's metadata.
std::shared_ptr<context_enricher::WikiService> backend_wiki_service(
    std::function<http::HTTPClient(const chat::AgentContext&)> client = {});

context_enricher::EnricherServices plan_enricher_services(ComponentContainer& c);

}  // namespace corvo::bootstrap
