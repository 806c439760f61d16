#include "domain/agent_v3/prompt_provider/plan_prompt_provider.hpp"

#include "domain/agent_v3/prompt_provider/plan_prompt_formatter.hpp"
#include "framework/type_registry.hpp"

namespace corvo::agent_v3::prompt_provider {

boost::asio::awaitable<framework::prompt::PromptResult> PlanPromptProvider::render(framework::prompt::RenderContext) {
    co_return std::unexpected(framework::core::PromptProviderError(framework::core::prompt_provider_error::RenderFail{
        "the plan prompt of " + agent_ + " renders through its formatter"}));
}

boost::asio::awaitable<std::expected<std::shared_ptr<V3PromptFormatter>, framework::core::PromptProviderError>>
PlanPromptProvider::default_formatter() {
    co_return prompt_provider::default_formatter(formatter_);
}

std::shared_ptr<framework::prompt::PromptProvider> plan_prompt_provider(std::string agent,
                                                                        const framework::TypeRegistry* services) {
    std::shared_ptr<V3PromptFormatter> formatter;
    if (services)
        if (const auto* slot = services->try_get_global<PlanPromptFormatterSlot>()) formatter = slot->formatter;
    return std::make_shared<PlanPromptProvider>(std::move(agent), std::move(formatter));
}

}  // namespace corvo::agent_v3::prompt_provider
