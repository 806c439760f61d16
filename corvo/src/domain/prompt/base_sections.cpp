#include "domain/prompt/base_sections.hpp"

#include "domain/prompt/prompt_text_helpers.hpp"

#include <algorithm>

namespace corvo::prompt {

namespace {

using Vars = std::map<std::string, std::string>;

std::optional<std::string> var(const RenderInput& input, const std::string& name) {
    auto it = input.variables.find(name);
    if (it == input.variables.end()) return std::nullopt;
    return it->second;
}

std::string input_var_or(const RenderInput& input, const std::string& name, std::string fallback) {
    return var(input, name).value_or(std::move(fallback));
}

bool is_true(const RenderInput& input, const std::string& name) { return var(input, name) == "true"; }

bool blank_text(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

void set_if_present(Vars& vars, const RenderInput& input, const std::string& name) {
    if (auto value = var(input, name)) vars[name] = *value;
}

}  // namespace

void construct_base_prompt(const SectionRenderer& renderer, const RenderInput& input, const NodePtr& parent,
                           bool use_inline_chat_prompt, const std::string& intent,
                           const std::optional<std::string>& combined_rules_response) {
    if (renderer.options && !renderer.options->system) return;
    auto message = new_message_node(PromptRole::System, "base_prompt", parent);
    Vars v;
    v["brand"] = var(input, "brand") == "Vemo" ? "Vemo" : "Pellix";
    auto custom = var(input, "custom_agent_prompt");
    bool has_custom = custom && !blank_text(*custom);
    if (has_custom) v["custom_agent_prompt"] = *custom;
    v["user_model_name"] = renderer.model_name;
    v["has_workspace_contexts"] = input.context.workspace_contexts.empty() ? "false" : "true";
    v["model"] = renderer.model_name;
    v["use_inline_chat_prompt"] = use_inline_chat_prompt ? "true" : "false";
    v["locale"] = language_name_for_locale(input_var_or(input, "locale", ""), "English");
    v["language_settings"] = language_name_for_locale(input_var_or(input, "language_settings", ""), "English");
    v["badge_clickable"] = is_true(input, "badge_clickable") ? "true" : "false";
    auto system_type = var(input, "system_type");
    v["system_type"] = system_type == "MacOS" ? "MacOS" : system_type == "Linux" ? "Linux" : "Windows";
    v["user_message_simplify"] = input_var_or(input, "user_message_simplify", "false");
    set_if_present(v, input, "available_commands");
    v["blacklist_commands"] = input_var_or(input, "blacklist_commands", "");
    v["workspace_folder"] = input_var_or(input, "workspace_folder", "");
    v["intent"] = intent;
    for (const auto& [name, value] : input.variables) v[name] = value;
    v["toolcall_signal"] = input_var_or(input, "toolcall_signal", "[@@toolcall@@]");
    v["response_signal"] = input_var_or(input, "response_signal", "[@@response@@]");
    v["enable_parallel_tool_calling"] = input_var_or(input, "enable_parallel_tool_calling", "false");
    set_if_present(v, input, "native_function_call");
    v["agent_name"] = input_var_or(input, "agent_name", "null");
    v["text_to_image_url"] = input_var_or(input, "text_to_image_url", "null");
    v["has_prd_documents"] = input_var_or(input, "has_prd_documents", "false");

    const auto& t = renderer.templates;
    if (has_custom) {
        new_template_node(v, t.text(PromptTemplatePart::CustomAgentBasePrompt), "base_prompt", message);
        if (const auto* ext = t.get(PromptTemplatePart::CustomAgentBasePromptExt))
            new_template_node(v, *ext, "base_prompt_ext", message);
        return;
    }
    new_template_node(v, t.text(PromptTemplatePart::BasePrompt), "base_prompt", message);
    if (combined_rules_response && !blank_text(*combined_rules_response))
        new_text_node(*combined_rules_response, "combined_rules_response", std::nullopt, message);
    if (const auto* ext = t.get(PromptTemplatePart::BasePromptExt)) new_template_node(v, *ext, "base_prompt_ext", message);
}

void construct_response(const SectionRenderer& renderer, const RenderInput& input, const NodePtr& parent,
                        PromptRole role) {
    if (renderer.options && !renderer.options->response) return;
    auto message = new_message_node(role, "response", parent);
    Vars v;
    v["response_schema"] = input.response_schema;
    v["toolcall_signal"] = input_var_or(input, "toolcall_signal", "[@@toolcall@@]");
    v["response_signal"] = input_var_or(input, "response_signal", "[@@response@@]");
    set_if_present(v, input, "native_function_call");
    v["response_can_be_text"] = input_var_or(input, "response_can_be_text", "false");
    v["locale"] = language_name_for_locale(input_var_or(input, "locale", "zh-CN"), "Chinese");
    v["language_settings"] = language_name_for_locale(input_var_or(input, "language_settings", "zh-CN"), "Chinese");
    v["finish_tool_name"] = input_var_or(input, "finish_tool_name", "response_to_user");
    set_if_present(v, input, "is_in_chat_mode");
    set_if_present(v, input, "is_in_plan_v2");
    new_template_node(std::move(v), renderer.templates.text(PromptTemplatePart::Response), "response", message);
}

}  // namespace corvo::prompt
