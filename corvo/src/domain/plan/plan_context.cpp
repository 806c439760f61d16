#include "domain/plan/plan_context.hpp"

#include "corvo/base/log.hpp"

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

PlanContext new_plan_context(std::string task_id, chat::SharedChatContextEntity entity) {
    PlanContext out;
    out.task_id = std::move(task_id);
    if (!entity) return out;
    if (entity->is_model_decoupling_enabled()) {
        out.max_turns = 0;
    } else if (auto model = entity->get_model_info(); model && model->max_turn) {
        out.max_turns = *model->max_turn;
    }
    out.chat_context_entity = entity;
    auto input = entity->gen_task_context();
    if (!input) {
        CORVO_LOG_WARN("[new_plan_context] no task input for task {}", out.task_id);
        out.agent_context = std::make_shared<const chat::AgentContext>(entity->agent_context());
        out.current_model_info = entity->get_model_info();
        return out;
    }
    out.message_id = input->message_id;
    out.chat_session_id = input->chat_session_id;
    out.user_message_id = input->user_message_id;
    out.history_message_ids = input->history_message_ids;
    out.user_query = *input->user_query;
    out.resume_request = input->resume_request;
    // The task input owns these; the plan context shares them with it.
    out.agent_context = std::shared_ptr<const chat::AgentContext>(input, &input->agent_context);
    out.render_context = std::shared_ptr<const context::Context>(input, &input->render_context);
    out.render_variables = std::shared_ptr<const boost::json::object>(input, &*input->render_variables);
    out.current_model_info = std::shared_ptr<const model::CustomModel>(input, &input->model_info);
    out.server_history_cache_limit = input->server_history_cache_limit;
    out.is_in_plan_mode = input->is_in_plan_mode;
    return out;
}

}  // namespace corvo::plan
