#include "domain/plan/prompt_render/render_prompt_v2.hpp"

#include "infrastructure/util/prompt_template.hpp"
#include "infrastructure/util/text_helpers.hpp"

#include "corvo/base/log.hpp"

#include <boost/json/object.hpp>

namespace corvo::plan::prompt_render {

namespace {

const model::PromptTemplateSets* sets_under(const model::ModelManager& manager, const chat::AgentContext& context,
                                            model::RawChatFunction function, std::string_view config_name,
                                            std::string_view model_name, bool is_preset) {
    const auto& map = manager.maps.prompt_template_sets;
    if (map.empty()) return nullptr;
    auto it = map.find(model::model_prompt_config_key(context, function, std::string(config_name),
                                                      std::string(model_name), is_preset));
    return it == map.end() ? nullptr : &it->second;
}

}  // namespace

const model::PromptTemplateSets* lookup_remote_prompt_config(const model::ModelManager& manager,
                                                             const chat::AgentContext& context,
                                                             model::RawChatFunction function,
                                                             std::string_view config_name, std::string_view model_name,
                                                             bool is_preset) {
    const auto* found = sets_under(manager, context, function, config_name, model_name, is_preset);
    if (found || is_preset) return found;
    return sets_under(manager, context, function, prompt_placeholder_config_name, prompt_placeholder_model_name,
                      false);
}

std::optional<prompt::PromptTemplateSet> lookup_remote_template_map(const model::ModelManager& manager,
                                                                    const chat::AgentContext& context,
                                                                    model::RawChatFunction function,
                                                                    std::string_view config_name,
                                                                    std::string_view model_name, bool is_preset,
                                                                    PromptTemplateScene scene) {
    const auto* sets = lookup_remote_prompt_config(manager, context, function, config_name, model_name, is_preset);
    if (!sets) return std::nullopt;
    auto it = sets->find(static_cast<std::uint8_t>(scene));
    if (it == sets->end() || it->second.empty()) return std::nullopt;
    prompt::PromptTemplateSet out;
    for (const auto& [code, text] : it->second)
        if (code <= static_cast<std::uint8_t>(prompt::PromptTemplatePart::LintErrorMentionSnippet))
            out.emplace(static_cast<prompt::PromptTemplatePart>(code), text);
    if (out.empty()) return std::nullopt;
    return out;
}

prompt::PromptTemplateSet local_plan_templates(std::uint8_t scene_code) {
    const auto& local = prompt::local_prompt_templates();
    auto it = local.find(static_cast<prompt::PromptTemplateKind>(scene_code));
    if (scene_code >= absent_scene_code || it == local.end()) return {};
    prompt::PromptTemplateSet out = it->second;
    const bool plans = scene_code == static_cast<std::uint8_t>(PromptTemplateScene::Plan) ||
                       scene_code == static_cast<std::uint8_t>(PromptTemplateScene::PlanV2);
    if (!plans) out.erase(prompt::PromptTemplatePart::FinalInput);
    out.erase(prompt::PromptTemplatePart::ResponseYamlSchema);
    return out;
}

boost::asio::awaitable<std::expected<std::string, task::TaskExecError>> render_prompt_v2(
    model::SharedModelManager* manager, PlanTemplateRequest request, prompt::PromptTemplatePart kind) {
    const bool memento_hint = request.context.shallow_memento_enabled;
    const bool diagnostic = request.context.diagnostic_mode_activated;
    PlanPromptVariables filled =
        fill_plan_prompt_variables(std::move(request.context), request.agent_context, request.agent_type);
    if (request.condense.value_or(false)) filled.variables["should_condense_shallow_memento"] = "true";
    if (memento_hint) filled.variables["render_shallow_memento_hint"] = "true";
    if (diagnostic) filled.variables["diagnostic_mode_activated"] = "true";
    const std::uint8_t scene =
        filled.scene ? static_cast<std::uint8_t>(*filled.scene) : absent_scene_code;

    std::optional<prompt::PromptTemplateSet> chosen;
    if (manager && filled.scene) {
        auto locked = co_await manager->read();
        chosen = lookup_remote_template_map(*locked, request.agent_context, request.function,
                                            request.model.config_name, request.model.model_name,
                                            request.model.is_preset, *filled.scene);
    }
    if (!chosen) {
        CORVO_LOG_INFO("[render_prompt_v2] prompt template not found, fallback to local");
        chosen = local_plan_templates(scene);
    }
    auto it = chosen->find(kind);
    if (it == chosen->end()) {
        const std::string name(prompt::prompt_template_part_name(kind));
        CORVO_LOG_ERROR("[render_prompt_v2] template not found: {}", name);
        co_return std::unexpected(task::TaskExecError::system("template " + name + " not found"));
    }
    boost::json::object values;
    for (const auto& [name, value] : filled.variables) values[name] = value;
    auto rendered = util::render_prompt_template(it->second, boost::json::value(std::move(values)));
    if (!rendered) co_return std::unexpected(task::TaskExecError::system(rendered.error().message));
    co_return std::move(*rendered);
}

boost::asio::awaitable<std::expected<std::optional<std::string>, task::TaskExecError>> render_final_input(
    model::SharedModelManager* manager, PlanTemplateRequest request) {
    auto rendered = co_await render_prompt_v2(manager, std::move(request), prompt::PromptTemplatePart::FinalInput);
    if (!rendered) co_return std::unexpected(std::move(rendered.error()));
    std::string trimmed = util::trim_unicode_space(*rendered);
    if (trimmed.empty()) co_return std::optional<std::string>();
    co_return std::optional<std::string>(std::move(trimmed));
}

}  // namespace corvo::plan::prompt_render
