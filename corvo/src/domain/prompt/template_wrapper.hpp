#pragma once
// Template lookup of one renderer: its primary set (the model's remote set, or the local set of its
// kind when the model has none), then the local set of its kind. The local sets hold the built-in
// texts of the keyed string store, fetched together once per process.

#include "domain/model/prompt_lookup.hpp"
#include "domain/prompt/prompt_template_keys.hpp"

#include <optional>
#include <string_view>
#include <string>
#include <unordered_map>

namespace corvo::prompt {

using PromptTemplateSet = std::unordered_map<PromptTemplatePart, std::string>;

// The local sets by kind, built on first use.
const std::unordered_map<PromptTemplateKind, PromptTemplateSet>& local_prompt_templates();

class PromptTemplateWrapper {
public:
    // An absent or empty remote set falls back to a copy of the local set (logged).
    PromptTemplateWrapper(std::optional<PromptTemplateSet> remote, PromptTemplateKind kind);

    // The primary text, else the local text (the miss of the primary set is logged).
    const std::string* get(PromptTemplatePart part) const;
    // The text, or the empty text when there is none.
    std::string text(PromptTemplatePart part) const;
    PromptTemplateKind kind() const { return kind_; }

private:
    PromptTemplateSet primary_;
    PromptTemplateKind kind_;
};

// The model's template set of the kind from the catalogue's prompt configuration (scene code = the
// kind's value, part code = the part's value); with the exact flag off, a model without one falls
// back to the placeholder entry of user-configured models. An empty set counts as none.
std::optional<PromptTemplateSet> prompt_templates_for_model(const model::ModelManager& manager,
                                                            const chat::AgentContext& context,
                                                            model::RawChatFunction function, std::string_view config_name,
                                                            std::string_view model_name, bool exact,
                                                            PromptTemplateKind kind);

}  // namespace corvo::prompt
