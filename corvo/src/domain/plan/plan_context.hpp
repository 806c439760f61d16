#pragma once
// The plan context of one client-rendered turn. A copy copies the ids and values and shares every
// shared handle with the context it was made from.

#include "domain/records/chat/agent_context.hpp"
#include "domain/records/chat/chat_context_entity.hpp"
#include "domain/records/model/custom_model.hpp"

#include <memory>
#include <optional>
#include <string>

namespace corvo::plan {

struct PlanContext {
    std::string task_id;
    std::string chat_session_id;
    std::string user_message_id;
    // Absent when the context is built.
    std::optional<model::CustomModel> own_model_info;
    chat::SharedChatContextEntity chat_context_entity;
    std::shared_ptr<const chat::AgentContext> agent_context;
    chat::SharedCustomModel current_model_info;

    // The own model information when set (a fresh shared copy); else the entity's model when the
    // entity holds the turn's model; else the shared current model information.
    chat::SharedCustomModel model_info() const;
    // Replaces the shared current model information.
    void set_model_info(chat::SharedCustomModel model);
    // The agent context; an empty one when none is held.
    const chat::AgentContext& agent() const;
};

}  // namespace corvo::plan
