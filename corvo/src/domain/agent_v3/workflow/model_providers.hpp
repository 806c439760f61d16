#pragma once
// The model providers the agent factory registers for every agent it builds.

#include "domain/agent_v3/error.hpp"
#include "framework/llm/llm.hpp"

#include <expected>
#include <memory>
#include <string>

namespace corvo::agent_v3::workflow::detail {

// OpenRouter and DeepSeek at the given addresses with the keys from the environment table, then
// the raw chat model when there is one; a provider that cannot be added fails the whole table.
std::expected<std::shared_ptr<framework::llm::LLMProviders>, AgentV3Error> model_providers(
    const std::string& openrouter_base_url, const std::string& deepseek_base_url,
    const std::shared_ptr<framework::llm::LLM>& raw_chat_model);

}  // namespace corvo::agent_v3::workflow::detail
