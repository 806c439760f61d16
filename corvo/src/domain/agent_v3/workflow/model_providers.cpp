#include "domain/agent_v3/workflow/model_providers.hpp"

#include "domain/language_models/deepseek_client.hpp"
#include "domain/language_models/open_router_client.hpp"

#include "corvo/base/env.hpp"

#include <utility>
#include <vector>

namespace corvo::agent_v3::workflow::detail {

namespace llm = framework::llm;

std::expected<std::shared_ptr<llm::LLMProviders>, AgentV3Error> model_providers(
    const std::string& openrouter_base_url, const std::string& deepseek_base_url,
    const std::shared_ptr<llm::LLM>& raw_chat_model) {
    auto providers = std::make_shared<llm::LLMProviders>();
    language_models::OpenRouterSettings router;
    router.api_key = base::read_env(base::env::openrouter_api_key).value;
    router.base_url = openrouter_base_url;
    language_models::DeepseekSettings deepseek;
    deepseek.api_key = base::read_env(base::env::deepseek_api_key).value;
    deepseek.base_url = deepseek_base_url;
    std::vector<std::pair<llm::LLMProviderKind, std::shared_ptr<llm::LLM>>> entries;
    entries.emplace_back(llm::LLMProviderKind::OpenRouter,
                         llm::make_llm(std::make_shared<language_models::OpenRouterClient>(std::move(router))));
    entries.emplace_back(llm::LLMProviderKind::DeepSeek,
                         llm::make_llm(std::make_shared<language_models::DeepseekClient>(std::move(deepseek))));
    if (raw_chat_model) entries.emplace_back(llm::LLMProviderKind::LLMRawChat, raw_chat_model);
    for (auto& [provider, client] : entries) {
        auto added = providers->add(provider, std::move(client));
        if (!added)
            return std::unexpected(
                AgentV3Error(agent_v3_error::LLMProviderError{std::string(llm::provider_kind_text(provider))}));
    }
    return providers;
}

}  // namespace corvo::agent_v3::workflow::detail
