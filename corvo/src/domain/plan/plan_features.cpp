#include "domain/plan/plan_features.hpp"

#include "domain/model/model_switches.hpp"

#include "corvo/base/env.hpp"

namespace corvo::plan {

namespace {

using Switch = std::optional<bool> model::ConfigExtraConfig::*;

boost::asio::awaitable<bool> configuration_switch(model::SharedModelManager* manager, PlanContext plan, Switch member,
                                                  bool with_placeholder) {
    auto model = plan.model_info();
    if (!model) co_return false;
    std::optional<model::ConfigExtraConfig> switches;
    {
        auto locked = co_await manager->read();
        if (with_placeholder) {
            switches = configuration_switches(*locked, plan.agent(), *model);
        } else {
            const auto function = model->raw_chat_function ? model::RawChatFunction(*model->raw_chat_function)
                                                           : model::RawChatFunction::builder;
            const auto& flags = locked->maps.model_flags;
            if (auto it = flags.find(model::model_config_key(plan.agent(), function, model->config_name,
                                                             model->is_preset));
                it != flags.end())
                switches = it->second;
        }
    }
    co_return switches && ((*switches).*member).value_or(false);
}

}  // namespace

boost::asio::awaitable<bool> is_parallel_tool_calling_enabled(model::SharedModelManager& manager, PlanContext plan,
                                                              bool decoupled) {
    if (decoupled) co_return false;
    if (base::read_env(base::env::force_parallel_tool_calling).as_bool()) co_return true;
    if (plan.chat_context_entity)
        if (auto current = plan.chat_context_entity->get_model_info())
            if (auto own = model::extra_setting(*current, &model::ModelExtraConfig::parallel_tool_calling))
                co_return *own;
    co_return co_await configuration_switch(&manager, std::move(plan), &model::ConfigExtraConfig::parallel_tool_calling,
                                            true);
}

boost::asio::awaitable<bool> is_native_keep_finish_tool_enabled(model::SharedModelManager& manager, PlanContext plan) {
    if (base::read_env(base::env::force_native_keep_finish_tool).as_bool()) co_return true;
    co_return co_await configuration_switch(&manager, std::move(plan), &model::ConfigExtraConfig::native_keep_finish_tool,
                                            true);
}

boost::asio::awaitable<bool> is_force_explanation_enabled(model::SharedModelManager& manager, PlanContext plan) {
    co_return co_await configuration_switch(&manager, std::move(plan), &model::ConfigExtraConfig::enable_force_explanation,
                                            false);
}

boost::asio::awaitable<bool> is_invalid_json_hint_enabled(model::SharedModelManager& manager, PlanContext plan) {
    co_return co_await configuration_switch(&manager, std::move(plan), &model::ConfigExtraConfig::enable_invalid_json_hint,
                                            true);
}

}  // namespace corvo::plan
