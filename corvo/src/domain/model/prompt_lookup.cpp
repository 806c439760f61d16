/*
 * Turns a model's identity into map keys and copies the matching prompt material out of the model
 * manager's maps. Each lookup builds a key from context, function, configuration, model and exact
 * flag, then searches one map for it. The template, agent entry and tool lookups may search a
 * second time under the placeholder key, but they differ in which kind of miss allows that. The
 * summary lookup instead walks a chain of maps, where each step supplies part of the next key.
 * Pointers into the maps stay inside this code, so the maps must not change while a call runs.
 */
#include "domain/model/prompt_lookup.hpp"

#include "corvo/base/env.hpp"
#include "corvo/base/log.hpp"
#include "domain/records/model/vond_templates.hpp"
#include "infrastructure/util/string_store.hpp"

#include <algorithm>

namespace corvo::model {
namespace {

// Returns a pointer into the map rather than a copy, so a whole table can be searched and only the
// wanted entry copied. The pointer is good only while the map is left unchanged.
template <class K, class V>
const V* find_in(const ModelMap<K, V>& map, const K& key) {
    if (map.empty()) return nullptr;
    auto it = map.find(key);
    return it == map.end() ? nullptr : &it->second;
}

// The key builder is given owned strings, so both views are copied here and the callers can keep
// passing views.
ModelPromptConfigKey prompt_key(const chat::AgentContext& context, RawChatFunction function,
                                std::string_view config_name, std::string_view model_name, bool exact) {
    return model_prompt_config_key(context, function, std::string(config_name), std::string(model_name), exact);
}

// The exact flag is fixed to false because the placeholder is tried only by lookups that are
// themselves not exact.
ModelPromptConfigKey placeholder_key(const chat::AgentContext& context, RawChatFunction function) {
    return prompt_key(context, function, placeholder_config_name, placeholder_model_name, false);
}

// Accepts a null table so that a failed table search can be passed straight in; a missing table
// and a missing key both come out as nothing. A stored text that is empty still counts as found.
std::optional<std::string> find_template(const std::map<std::string, std::string>* table, const std::string& key) {
    if (!table) return std::nullopt;
    if (auto it = table->find(key); it != table->end()) return it->second;
    return std::nullopt;
}

// The model's template table in `map`, with the placeholder model's as fallback when not exact.
template <class Prompts>
std::optional<std::string> template_with_fallback(const ModelMap<ModelPromptConfigKey, Prompts>& map,
                                                  const chat::AgentContext& context, RawChatFunction function,
                                                  std::string_view config_name, std::string_view model_name,
                                                  const std::string& template_key, bool exact) {
    // Hands out the address of the table inside the map entry, so the table itself is never
    // copied, only the one text taken from it.
    auto table_of = [&](const ModelPromptConfigKey& key) -> const std::map<std::string, std::string>* {
        const auto* prompts = find_in(map, key);
        return prompts ? &prompts->templates : nullptr;
    };
    // The fallback is decided per template key, not per table. If the model's table holds only "a"
    // and "b" is asked for, the search fails here and, with exact off, goes on to the
    // placeholder's "b". An empty text found here is returned and stops the search.
    if (auto found = find_template(table_of(prompt_key(context, function, config_name, model_name, exact)), template_key))
        return found;
    if (exact) return std::nullopt;
    return find_template(table_of(placeholder_key(context, function)), template_key);
}

// The model's entry for one agent kind in `map`, with the placeholder model's as fallback when not
// exact.
template <class Prompts>
auto agent_entry_with_fallback(const ModelMap<ModelPromptConfigKey, Prompts>& map, const chat::AgentContext& context,
                               RawChatFunction function, std::string_view config_name, std::string_view model_name,
                               std::uint8_t kind, bool exact)
    -> std::optional<typename decltype(Prompts::agents)::mapped_type> {
    // The result type is taken from the map's own agents member, which lets one body serve both
    // the coder and the builder entries. A missing model and a missing kind give the same empty
    // result, so either one leads to the placeholder below.
    auto item_of = [&](const ModelPromptConfigKey& key) -> std::optional<typename decltype(Prompts::agents)::mapped_type> {
        const auto* prompts = find_in(map, key);
        if (!prompts) return std::nullopt;
        auto it = prompts->agents.find(kind);
        if (it == prompts->agents.end()) return std::nullopt;
        return it->second;
    };
    if (auto found = item_of(prompt_key(context, function, config_name, model_name, exact))) return found;
    if (exact) return std::nullopt;
    return item_of(placeholder_key(context, function));
}

}  // namespace

// The function only goes into the key. The map searched is the coder one even when the caller
// passes another function, so such a call finds something only if that map has entries stored
// under that function.
std::optional<std::string> get_prompt_template_for_model(const ModelManager& manager, const chat::AgentContext& context,
                                                         std::optional<RawChatFunction> function,
                                                         std::string_view config_name, std::string_view model_name,
                                                         std::string template_key, bool exact) {
    return template_with_fallback(manager.maps.prompt_templates, context,
                                  function.value_or(RawChatFunction::vond_coder), config_name, model_name,
                                  template_key, exact);
}

// Differs from the coder lookup in two places that belong together: the builder map and the
// builder default function. Changing one without the other would search a map with keys made for
// the other.
std::optional<std::string> get_builder_prompt_template_for_model(const ModelManager& manager,
                                                                 const chat::AgentContext& context,
                                                                 std::optional<RawChatFunction> function,
                                                                 std::string_view config_name,
                                                                 std::string_view model_name,
                                                                 std::string template_key, bool exact) {
    return template_with_fallback(manager.maps.prompt_templates_builder, context,
                                  function.value_or(RawChatFunction::vond_builder), config_name, model_name,
                                  template_key, exact);
}

// The kind is not range checked; a value with no entry is an ordinary miss and goes through the
// same placeholder retry.
std::optional<VondCoderAgentPrompt> get_agent_prompt_config_for_model(const ModelManager& manager,
                                                                      const chat::AgentContext& context,
                                                                      std::optional<RawChatFunction> function,
                                                                      std::string_view config_name,
                                                                      std::string_view model_name,
                                                                      std::uint8_t prompt_kind, bool exact) {
    return agent_entry_with_fallback(manager.maps.prompt_templates, context,
                                     function.value_or(RawChatFunction::vond_coder), config_name, model_name,
                                     prompt_kind, exact);
}

std::optional<VondBuilderAgentPrompt> get_builder_agent_prompt_config_for_model(const ModelManager& manager,
                                                                              const chat::AgentContext& context,
                                                                              std::optional<RawChatFunction> function,
                                                                              std::string_view config_name,
                                                                              std::string_view model_name,
                                                                              std::uint8_t prompt_type, bool exact) {
    return agent_entry_with_fallback(manager.maps.prompt_templates_builder, context,
                                     function.value_or(RawChatFunction::vond_builder), config_name, model_name,
                                     prompt_type, exact);
}

std::optional<boost::json::value> get_agent_prompt_info_for_model(const ModelManager& manager,
                                                                  const chat::AgentContext& context,
                                                                  RawChatFunction function,
                                                                  std::string_view config_name,
                                                                  std::string_view model_name,
                                                                  std::uint8_t agent_code, bool exact) {
    // The exact flag still shapes the key here, but turning it off brings no second search, unlike
    // in the template lookups.
    const SceneEntries* entries =
        find_in(manager.maps.scene_entries, prompt_key(context, function, config_name, model_name, exact));
    if (!entries) return std::nullopt;
    if (auto it = entries->find(agent_code); it != entries->end()) return it->second;
    return std::nullopt;
}

std::optional<ToolPromptEntry> get_tool_prompt_for_model(const ModelManager& manager, const chat::AgentContext& context,
                                                         RawChatFunction function, std::string_view config_name,
                                                         std::string_view model_name, std::uint8_t tool_code,
                                                         bool exact) {
    const auto& tools = manager.maps.tool_descriptions;
    const ToolDescriptions* table = find_in(tools, prompt_key(context, function, config_name, model_name, exact));
    // The placeholder replaces a whole missing table, not a missing tool. If the model's table
    // holds tool 3 and tool 5 is asked for, the answer is nothing even when the placeholder has
    // tool 5. An empty table of the model's own blocks the fallback as well.
    if (!table && !exact) table = find_in(tools, placeholder_key(context, function));
    if (!table) return std::nullopt;
    if (auto it = table->find(tool_code); it != table->end()) return it->second;
    return std::nullopt;
}

// Every key in this chain is built with the exact flag on, so the placeholder model plays no part
// in finding the summary templates.
std::optional<PromptTemplateMap> get_summary_prompt_templates(const ModelManager& manager,
                                                              const chat::AgentContext& context,
                                                              RawChatFunction function) {
    const auto& maps = manager.maps;
    const auto* configs = find_in(maps.usage_configs, model_usage_key(context, function, ModelUsage::summary, true));
    if (!configs || configs->empty()) return std::nullopt;
    // Only the first configuration is tried; if a later step fails for it, the others are not
    // looked at. The reference points into the manager's map, so it relies on that map staying
    // unchanged to the end of the call.
    const std::string& config_name = configs->front();

    const auto config_key = model_config_key(context, function, config_name, true);
    const auto* models = find_in(maps.config_models, config_key);
    if (!models) return std::nullopt;
    // List order decides between several matches: {"a", "b__v2", "c__v2"} gives "b__v2". With no
    // match the name stays empty and the next lookup is still made with it.
    auto v2 = std::find_if(models->begin(), models->end(), [](const std::string& m) { return m.ends_with("__v2"); });
    const std::string model_name = v2 != models->end() ? *v2 : std::string();

    const auto* detail = find_in(maps.prompt_configs, prompt_key(context, function, config_name, model_name, true));
    // The configuration entry is only checked for presence; its content is not used.
    if (!detail || !find_in(maps.config_entries, config_key)) return std::nullopt;

    // Checked after the catalogue steps, so the log line is written only when a summary model was
    // found. The setting is read on each call that gets this far.
    if (base::read_env(base::env::disable_quellon_prompt).as_bool()) {
        CORVO_LOG_INFO("disable_quellon_prompt is true, skip sync prompt templates");
        return std::nullopt;
    }

    // The template sets are searched under the model name recorded in the prompt configuration,
    // not under the name picked from the list above, and the two may differ.
    const auto* sets =
        find_in(maps.prompt_template_sets, prompt_key(context, function, config_name, detail->model_name, true));
    if (!sets) return std::nullopt;
    auto scene = sets->find(summary_scene_code);
    // An empty scene counts as a miss, so a caller that gets a map can rely on it holding at least
    // one template.
    if (scene == sets->end() || scene->second.empty()) return std::nullopt;
    return scene->second;
}

const std::string& fast_apply_fix_prompt() {
    // The holder is a function static, so it outlives the call and later calls use the same one.
    // The lambda leaves the loading of the text to the holder.
    static OnceText text;
    return text.get([] { return util::get_string("prompt_template_fast_apply_fix_prompt"); });
}

}  // namespace corvo::model
