/*
 * Keeps one model client per provider kind and hands out shared ownership of it, with a duplicate
 * or absent kind returned as an error value carrying the kind's text. It also words the error for
 * a run configuration of the wrong type.
 */
#include "framework/core/llm/llm.hpp"

#include "framework/type_registry.hpp"

namespace corvo::framework::core::llm {

std::string invalid_config_text(std::string_view client, const std::type_info& expected) {
    return "llm " + std::string(client) + " expect config " + type_display_name(expected);
}

std::string_view provider_kind_text(LLMProviderKind kind) {
    switch (kind) {
        case LLMProviderKind::OpenRouter: return "open-router";
        case LLMProviderKind::OpenAI: return "openai";
        case LLMProviderKind::DeepSeek: return "deepseek";
        case LLMProviderKind::LLMRawChat: return "llmrawchat";
    }
    // Reached only by a value outside the enumerators, such as a cast integer.
    return "";
}

std::expected<void, LLMProviderError> LLMProviders::add(LLMProviderKind kind, std::shared_ptr<LLM> llm) {
    // try_emplace leaves an existing entry alone: adding OpenAI twice keeps the first client and
    // returns AlreadyExists with "openai".
    auto [it, inserted] = table_.try_emplace(kind, std::move(llm));
    if (!inserted)
        return std::unexpected(LLMProviderError(llm_provider_error::AlreadyExists{std::string(provider_kind_text(kind))}));
    return {};
}

std::expected<std::shared_ptr<LLM>, LLMProviderError> LLMProviders::get(LLMProviderKind kind) const {
    auto it = table_.find(kind);
    if (it == table_.end())
        return std::unexpected(LLMProviderError(llm_provider_error::NotFound{std::string(provider_kind_text(kind))}));
    return it->second;
}

}  // namespace corvo::framework::core::llm
