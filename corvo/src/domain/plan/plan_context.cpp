#include "domain/plan/plan_context.hpp"

namespace corvo::plan {

chat::SharedCustomModel PlanContext::model_info() const {
    if (own_model_info) return std::make_shared<const model::CustomModel>(*own_model_info);
    if (chat_context_entity && chat_context_entity->is_model_decoupling_enabled())
        return chat_context_entity->get_model_info();
    return current_model_info;
}

void PlanContext::set_model_info(chat::SharedCustomModel model) { current_model_info = std::move(model); }

const chat::AgentContext& PlanContext::agent() const {
    static const chat::AgentContext empty{};
    return agent_context ? *agent_context : empty;
}

}  // namespace corvo::plan
