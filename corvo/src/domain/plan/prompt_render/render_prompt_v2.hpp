#pragma once
// One template of the plan prompt rendered with the plan prompt variables: from the model's
// remote prompt configuration when it has templates for the prompt's scene, else from the local
// catalogue. A chosen set without the asked template fails; it never falls back further.

#include "domain/model/model_manager.hpp"
#include "domain/plan/prompt_render/plan_prompt_variables.hpp"
#include "domain/prompt/template_wrapper.hpp"
#include "domain/records/model/custom_model.hpp"
#include "domain/records/model/raw_chat_function.hpp"
#include "domain/records/task/task_exec_error.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace corvo::plan::prompt_render {

// The placeholder names a user-configured model without its own prompt configuration is looked
// up under.
inline constexpr std::string_view prompt_placeholder_config_name = "custom_model_placeholder";
inline constexpr std::string_view prompt_placeholder_model_name = "custom_model_placeholder__v2";

// The model's remote template sets by scene; for a model that is not preset and has none, the
// placeholder's. Called under the manager's read lock.
const model::PromptTemplateSets* lookup_remote_prompt_config(const model::ModelManager& manager,
                                                             const chat::AgentContext& context,
                                                             model::RawChatFunction function,
                                                             std::string_view config_name, std::string_view model_name,
                                                             bool is_preset);

// The scene's template set of that configuration; nothing when the configuration, the scene or
// every template of it is missing.
std::optional<prompt::PromptTemplateSet> lookup_remote_template_map(const model::ModelManager& manager,
                                                                    const chat::AgentContext& context,
                                                                    model::RawChatFunction function,
                                                                    std::string_view config_name,
                                                                    std::string_view model_name, bool is_preset,
                                                                    PromptTemplateScene scene);

// The local templates of a scene: only the plan and plan_v2 scenes carry a final input.
prompt::PromptTemplateSet local_plan_templates(std::uint8_t scene_code);

struct PlanTemplateRequest {
    PlanPromptContext context;
    chat::AgentContext agent_context;
    model::CustomModel model;
    model::RawChatFunction function = model::RawChatFunction::builder;
    agent_v3::AgentType agent_type = agent_v3::AgentType::builder;
    // Set when the turn can condense its shallow memento.
    std::optional<bool> condense;
};

// Failures are system errors: "template <Kind> not found", or the template engine's text.
boost::asio::awaitable<std::expected<std::string, task::TaskExecError>> render_prompt_v2(
    model::SharedModelManager* manager, PlanTemplateRequest request, prompt::PromptTemplatePart kind);

// The final input, trimmed; a blank one is none.
boost::asio::awaitable<std::expected<std::optional<std::string>, task::TaskExecError>> render_final_input(
    model::SharedModelManager* manager, PlanTemplateRequest request);

}  // namespace corvo::plan::prompt_render
