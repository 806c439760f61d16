/*
 * Finds the text of a prompt part for one template kind, first in a primary set and then in the
 * built-in local set. `prompt_templates_for_model` copies a model's set out of the catalogue, and
 * its result can be passed as the remote set to the wrapper's constructor, which takes the local
 * set when it gets none. Lookups then go through `get`, or `text` where a missing part may count
 * as empty.
 */
#include "domain/prompt/template_wrapper.hpp"

#include "infrastructure/util/string_store.hpp"

#include "corvo/base/log.hpp"

namespace corvo::prompt {

const std::unordered_map<PromptTemplateKind, PromptTemplateSet>& local_prompt_templates() {
    // Initialising a local static is thread-safe, and the map is not changed afterwards, so
    // concurrent readers need no lock.
    static const std::unordered_map<PromptTemplateKind, PromptTemplateSet> sets = [] {
        std::unordered_map<PromptTemplateKind, PromptTemplateSet> out;
        for (const auto& [kind, table] : local_prompt_template_keys()) {
            PromptTemplateSet set;
            for (const auto& [part, key] : table) set.emplace(part, util::get_string(key));
            out.emplace(kind, std::move(set));
        }
        return out;
    }();
    return sets;
}

PromptTemplateWrapper::PromptTemplateWrapper(std::optional<PromptTemplateSet> remote, PromptTemplateKind kind)
    : kind_(kind) {
    if (remote && !remote->empty()) {
        primary_ = std::move(*remote);
        return;
    }
    CORVO_LOG_INFO("[AgentRenderer] prompt template not found, fallback to local");
    const auto& local = local_prompt_templates();
    // A kind without a local set leaves the primary set empty, and `get` then returns null for
    // every part.
    if (auto it = local.find(kind); it != local.end()) primary_ = it->second;
}

const std::string* PromptTemplateWrapper::get(PromptTemplatePart part) const {
    // This pointer refers into the wrapper's own map and must not outlive the wrapper; one from
    // the local sets below stays valid for the rest of the process.
    if (auto it = primary_.find(part); it != primary_.end()) return &it->second;
    CORVO_LOG_WARN("[PromptTemplateWrapper] remote templates missing {}-{}", prompt_template_part_name(part),
                 prompt_template_kind_name(kind_));
    const auto& local = local_prompt_templates();
    auto set = local.find(kind_);
    if (set == local.end()) return nullptr;
    auto it = set->second.find(part);
    return it == set->second.end() ? nullptr : &it->second;
}

// Returns a copy, so the result may outlive the wrapper. A missing part and a part stored as empty
// text look the same here; use `get` to tell them apart.
std::string PromptTemplateWrapper::text(PromptTemplatePart part) const {
    const auto* found = get(part);
    return found ? *found : std::string();
}

namespace {

// Turns the catalogue's numeric codes into typed parts. Null, an unknown kind and an empty set all
// give nullopt, so the caller has one case to test for its fallback.
std::optional<PromptTemplateSet> convert(const model::PromptTemplateSets* sets, PromptTemplateKind kind) {
    if (!sets) return std::nullopt;
    auto it = sets->find(static_cast<std::uint8_t>(kind));
    if (it == sets->end() || it->second.empty()) return std::nullopt;
    PromptTemplateSet out;
    // Codes above LintErrorMentionSnippet are skipped, so a part added after that enumerator is
    // ignored until this bound moves with it. A set holding only skipped codes ends up empty and
    // counts as none.
    for (const auto& [code, text] : it->second)
        if (code <= static_cast<std::uint8_t>(PromptTemplatePart::LintErrorMentionSnippet))
            out.emplace(static_cast<PromptTemplatePart>(code), text);
    if (out.empty()) return std::nullopt;
    return out;
}

}  // namespace

std::optional<PromptTemplateSet> prompt_templates_for_model(const model::ModelManager& manager,
                                                            const chat::AgentContext& context,
                                                            model::RawChatFunction function, std::string_view config_name,
                                                            std::string_view model_name, bool exact,
                                                            PromptTemplateKind kind) {
    auto sets_of = [&](std::string_view config, std::string_view model_name_of, bool exact_key)
        -> const model::PromptTemplateSets* {
        const auto& map = manager.maps.prompt_template_sets;
        if (map.empty()) return nullptr;
        auto it = map.find(model::model_prompt_config_key(context, function, std::string(config),
                                                          std::string(model_name_of), exact_key));
        return it == map.end() ? nullptr : &it->second;
    };
    // The fallback depends on the converted set, not on the map entry: a model that has an entry
    // but no usable texts for this kind goes on to the placeholder too.
    if (auto found = convert(sets_of(config_name, model_name, exact), kind)) return found;
    if (exact) return std::nullopt;
    return convert(sets_of(model::placeholder_config_name, model::placeholder_model_name, false), kind);
}

}  // namespace corvo::prompt
