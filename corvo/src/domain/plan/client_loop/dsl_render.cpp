#include "domain/plan/client_loop/dsl_render.hpp"

#include "corvo/base/env.hpp"
#include "domain/agent_v3/types/run_config.hpp"

#include <exception>
#include <string>

namespace corvo::plan {

PromptRenderFlags prompt_render_flags(const model::CustomModel& model, bool uses_own_model_config) {
    PromptRenderFlags flags;
    flags.render_with_dsl = model::extra_setting(model, &model::ModelExtraConfig::v2_render_by_dsl).value_or(false);
    flags.render_dsl_with_one_function =
        model::extra_setting(model, &model::ModelExtraConfig::v2_render_by_dsl_with_one_function).value_or(false);
    if (uses_own_model_config)
        flags.use_session_context = false;
    else if (agent_v3::run_switch_on(base::env::enable_use_session_context))
        flags.use_session_context = true;
    else
        flags.use_session_context =
            model::extra_setting(model, &model::ModelExtraConfig::v2_use_session_context).value_or(false);
    return flags;
}

std::expected<OneFunctionRender, task::TaskExecError> split_one_function_render(
    std::vector<history_v2::LLMRawChatMessage> messages, bool use_session_context) {
    if (messages.size() < 2)
        return std::unexpected(task::TaskExecError::system(
            "[PlanServiceV2] failed to render system prompt, expected 1 but got " + std::to_string(messages.size())));
    OneFunctionRender out;
    auto it = messages.begin();
    out.system = std::move(*it++);
    if (use_session_context) out.session_context = std::move(*it++);
    out.user_input.assign(std::make_move_iterator(it), std::make_move_iterator(messages.end()));
    return out;
}

std::expected<boost::json::value, task::TaskExecError> serialized_render_input(const prompt::RenderInput& input) {
    try {
        return prompt::serialize_render_input(input);
    } catch (const std::exception& e) {
        return std::unexpected(task::TaskExecError::system(std::string("serialize render input failed: ") + e.what()));
    }
}

}  // namespace corvo::plan
