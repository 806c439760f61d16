#include "domain/plan/plan_prompt_input.hpp"

#include "infrastructure/util/string_store.hpp"

#include "corvo/base/env.hpp"

namespace corvo::plan {

PlanPromptInput default_plan_prompt_input() {
    PlanPromptInput input;
    for (const auto& command : util::plan_command_deny_list()) {
        if (command.empty()) continue;
        if (!input.blacklist_commands.empty()) input.blacklist_commands += ", ";
        input.blacklist_commands += command;
    }
    return input;
}

bool is_user_message_simplify_enabled(const PlanContext& plan_context, bool decouple_enabled) {
    if (decouple_enabled) return false;
    if (base::read_env(base::env::enable_user_message_simplify).as_bool()) return true;
    auto model = plan_context.model_info();
    if (!model || !model->extra_config) return false;
    return model->extra_config->v2_user_message_simplify.value_or(false);
}

}  // namespace corvo::plan
