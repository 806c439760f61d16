#include "domain/context_enricher/enricher_services.hpp"
#include "domain/context_enricher/memory_files.hpp"
#include "domain/dynamic_config/mb_config_source.hpp"
#include "domain/memory/chat_memory/chat_memory_gates.hpp"
#include "domain/plan/memory/long_memory_service.hpp"
#include "domain/plan/simple_service_v2/simple_plan_service.hpp"

#include "corvo/base/json_codec.hpp"

namespace corvo::plan {

namespace asio = boost::asio;

asio::awaitable<ChatMemorySwitches> SimplePlanService::chat_memory_switches(
    std::optional<model::ApplicationConfig> config, chat::AgentContext context, bool upgrade_allowed) {
    ChatMemorySwitches switches;
    switches.user_config = co_await corvo::memory::is_chat_memory_enabled(std::move(config), context, upgrade_allowed);
    switches.with_history = co_await corvo::memory::is_chat_memory_with_history_enabled(std::move(context));
    co_return switches;
}

asio::awaitable<std::optional<boost::json::value>> SimplePlanService::load_chat_memory(chat::AgentContext context,
                                                                                       std::string config_name) {
    // The enricher's own sources when the service has them; otherwise the IDE's masking
    // configuration and the plan memory's projects.
    const auto* services = enricher_services();
    dynamic_config::DynamicMbConfigSource own_source(context);
    memory::PlanMemoryProjects own_projects;
    branding::MbConfigSource* mask_source =
        services && services->mask_config ? services->mask_config.get() : &own_source;
    context_enricher::MemoryProjects* projects =
        services && services->memory_projects ? services->memory_projects.get() : &own_projects;
    auto rules = co_await context_enricher::load_mask_rules(mask_source, std::move(config_name));
    std::vector<branding::MbRule> mask_rules;
    if (rules) mask_rules = std::move(*rules);
    const auto today = context_enricher::local_today();
    auto loaded = co_await context_enricher::load_memory_files(std::move(context), std::move(mask_rules), projects,
                                                               today);
    if (!loaded) co_return std::nullopt;
    co_return json::encode(*loaded);
}

asio::awaitable<ChatMemorySwitches> SimplePlanServiceImpl::chat_memory_switches(
    std::optional<model::ApplicationConfig> config, chat::AgentContext context, bool upgrade_allowed) {
    if (hooks_.chat_memory_switches) {
        auto switches = co_await hooks_.chat_memory_switches(std::move(config), std::move(context), upgrade_allowed);
        co_return switches;
    }
    auto switches = co_await SimplePlanService::chat_memory_switches(std::move(config), std::move(context),
                                                                     upgrade_allowed);
    co_return switches;
}

asio::awaitable<std::optional<boost::json::value>> SimplePlanServiceImpl::load_chat_memory(chat::AgentContext context,
                                                                                           std::string config_name) {
    if (hooks_.chat_memory_load) {
        auto loaded = co_await hooks_.chat_memory_load(std::move(context), std::move(config_name));
        co_return loaded;
    }
    auto loaded = co_await SimplePlanService::load_chat_memory(std::move(context), std::move(config_name));
    co_return loaded;
}

}  // namespace corvo::plan
