#include "domain/prompt/vond_coder_templates.hpp"

namespace corvo::prompt {

namespace {

VondCoderTemplateSet coder_set(VondCoderType type) {
    VondCoderTemplateSet set;
    set.base_prompt = model::vond_coder_base_prompt(type);
    set.user_input = model::split_user_templates(model::vond_coder_user_input(type));
    if (type == VondCoderType::search_agent) set.role_definition = &vond_coder_search_agent_definition();
    if (type == VondCoderType::custom_sub_agent) set.role_definition = &vond_coder_custom_sub_agent_definition();
    if (const std::string* result = model::vond_coder_sub_agent_result(type)) set.sub_agent_result = *result;
    return set;
}

VondCoderTemplates build() {
    VondCoderTemplates out;
    for (auto type : {VondCoderType::master_agent, VondCoderType::search_agent, VondCoderType::custom_sub_agent,
                      VondCoderType::compact_prompt})
        out.coders.insert_or_assign(type, coder_set(type));
    for (std::size_t i = 0; i < model::vond_coder_snippet_kind_count; ++i) {
        const auto kind = static_cast<model::VondCoderSnippetKind>(i);
        out.snippets.insert_or_assign(std::string(model::vond_coder_snippet_kind_name(kind)),
                                      model::vond_coder_snippet(kind));
    }
    return out;
}

}  // namespace

const VondCoderTemplateSet* VondCoderTemplates::coder(VondCoderType type) const {
    auto it = coders.find(type);
    return it == coders.end() ? nullptr : &it->second;
}

std::optional<std::string_view> VondCoderTemplates::snippet(std::string_view name) const {
    auto it = snippets.find(name);
    if (it == snippets.end()) return std::nullopt;
    return std::string_view(it->second);
}

const VondCoderTemplates& vond_coder_templates() {
    static const VondCoderTemplates catalogue = build();
    return catalogue;
}

}  // namespace corvo::prompt
