#include "domain/agent_v3/prompt_provider/plan_prompt_provider.hpp"

namespace corvo::agent_v3::prompt_provider {

boost::asio::awaitable<framework::prompt::PromptResult> UnavailablePlanPromptProvider::render(
    framework::prompt::RenderContext) {
    co_return std::unexpected(framework::core::PromptProviderError(
        framework::core::prompt_provider_error::RenderFail{"plan prompt of " + agent_ + " is not available"}));
}

std::shared_ptr<framework::prompt::PromptProvider> plan_prompt_provider(std::string agent) {
    return std::make_shared<UnavailablePlanPromptProvider>(std::move(agent));
}

}  // namespace corvo::agent_v3::prompt_provider
