#include "domain/model/prompt_lookup.hpp"

#include "corvo/base/env.hpp"
#include "corvo/base/log.hpp"
#include "domain/model/vond_templates.hpp"
#include "infrastructure/util/string_store.hpp"

#include <algorithm>

namespace corvo::model {
namespace {

using TableOf = const PromptTemplateTable* (ModelPromptMaps::*)(const ModelPromptRef&) const;

std::optional<std::string> find_template(const PromptTemplateTable* table, const std::string& key) {
    if (!table) return std::nullopt;
    if (auto it = table->find(key); it != table->end()) return it->second;
    return std::nullopt;
}

std::optional<std::string> template_with_fallback(const ModelPromptMaps& maps, TableOf table,
                                                  const chat::AgentContext& context, RawChatFunction function,
                                                  std::string_view config_name, std::string_view model_name,
                                                  const std::string& template_key, bool exact) {
    if (auto found = find_template((maps.*table)({context, function, config_name, model_name, exact}), template_key))
        return found;
    if (exact) return std::nullopt;
    return find_template((maps.*table)({context, function, placeholder_config_name, placeholder_model_name, false}),
                         template_key);
}

}  // namespace

std::optional<std::string> get_prompt_template_for_model(const ModelPromptMaps& maps, const chat::AgentContext& context,
                                                         std::optional<RawChatFunction> function,
                                                         std::string_view config_name, std::string_view model_name,
                                                         std::string template_key, bool exact) {
    return template_with_fallback(maps, &ModelPromptMaps::prompt_templates, context,
                                  function.value_or(RawChatFunction::vond_coder), config_name, model_name,
                                  template_key, exact);
}

std::optional<std::string> get_builder_prompt_template_for_model(const ModelPromptMaps& maps,
                                                                 const chat::AgentContext& context,
                                                                 std::optional<RawChatFunction> function,
                                                                 std::string_view config_name,
                                                                 std::string_view model_name,
                                                                 std::string template_key, bool exact) {
    return template_with_fallback(maps, &ModelPromptMaps::prompt_templates_builder, context,
                                  function.value_or(RawChatFunction::vond_builder), config_name, model_name,
                                  template_key, exact);
}

std::optional<ToolPromptEntry> get_tool_prompt_for_model(const ModelPromptMaps& maps, const chat::AgentContext& context,
                                                         RawChatFunction function, std::string_view config_name,
                                                         std::string_view model_name, std::uint8_t tool_code,
                                                         bool exact) {
    const ToolPromptTable* table = maps.tool_descriptions({context, function, config_name, model_name, exact});
    if (!table && !exact)
        table = maps.tool_descriptions({context, function, placeholder_config_name, placeholder_model_name, false});
    if (!table) return std::nullopt;
    if (auto it = table->find(tool_code); it != table->end()) return it->second;
    return std::nullopt;
}

std::optional<PromptPartTemplates> get_summary_prompt_templates(const ModelPromptMaps& maps,
                                                                const chat::AgentContext& context,
                                                                RawChatFunction function) {
    const auto* configs = maps.usage_configs(context, function, ModelUsage::summary);
    if (!configs || configs->empty()) return std::nullopt;
    const std::string& config_name = configs->front();

    const auto* models = maps.config_models({context, function, config_name, true});
    if (!models) return std::nullopt;
    auto v2 = std::find_if(models->begin(), models->end(), [](const std::string& m) { return m.ends_with("__v2"); });
    const std::string model_name = v2 != models->end() ? *v2 : std::string();

    auto detail_model = maps.prompt_config_model_name({context, function, config_name, model_name, true});
    if (!detail_model || !maps.has_config_entry({context, function, config_name, true})) return std::nullopt;

    if (base::read_env(base::env::disable_quellon_prompt).as_bool()) {
        CORVO_LOG_INFO("disable_quellon_prompt is true, skip sync prompt templates");
        return std::nullopt;
    }

    const auto* sets = maps.prompt_template_sets({context, function, config_name, *detail_model, true});
    if (!sets) return std::nullopt;
    auto scene = sets->find(summary_scene_code);
    if (scene == sets->end() || scene->second.empty()) return std::nullopt;
    return scene->second;
}

const std::string& fast_apply_fix_prompt() {
    static OnceText text;
    return text.get([] { return util::get_string("prompt_template_fast_apply_fix_prompt"); });
}

}  // namespace corvo::model
