#include "domain/chat/model_secrets.hpp"

namespace corvo::chat {

namespace {

constexpr std::optional<std::string> model::CustomModel::*secret_members[] = {
    &model::CustomModel::ak, &model::CustomModel::sk, &model::CustomModel::session_token};

}  // namespace

model::CustomModel with_masked_secrets(model::CustomModel model) {
    for (auto member : secret_members) {
        auto& value = model.*member;
        if (value && !value->empty()) *value = std::string(masked_model_secret);
    }
    return model;
}

chat_turn::PersistUserMessageContext with_masked_secrets(chat_turn::PersistUserMessageContext context) {
    context.model_info = with_masked_secrets(std::move(context.model_info));
    return context;
}

void restore_masked_secrets(model::CustomModel& stored, const model::CustomModel& settled) {
    if (stored.config_name != settled.config_name || stored.model_name != settled.model_name) return;
    for (auto member : secret_members) {
        auto& value = stored.*member;
        if (value && *value == masked_model_secret) value = settled.*member;
    }
}

}  // namespace corvo::chat
