#pragma once
// The plan context of one client-rendered turn. A copy copies the ids and values and shares every
// shared handle with the context it was made from.

#include "domain/agent_v3/types/gen_task_context.hpp"
#include "domain/records/chat/agent_context.hpp"
#include "domain/records/chat_turn/chat_context_entity.hpp"
#include "domain/records/model/custom_model.hpp"

#include <boost/json/object.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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
    std::string message_id;
    std::vector<std::string> history_message_ids;
    std::vector<chat::StandardChatMessagePart> user_query;
    std::optional<agent_v3::ResumeAgentTaskRequest> resume_request;
    std::shared_ptr<const context::Context> render_context;
    std::shared_ptr<const boost::json::object> render_variables;
    // 0 in a decoupled turn (the agent server counts the turns).
    std::uint64_t max_turns = default_max_turns;
    std::uint32_t server_history_cache_limit = 0;
    bool is_in_plan_mode = false;

    static constexpr std::uint64_t default_max_turns = 35;

    // The own model information when set (a fresh shared copy); else the entity's model when the
    // entity holds the turn's model; else the shared current model information.
    chat::SharedCustomModel model_info() const;
    // Replaces the shared current model information.
    void set_model_info(chat::SharedCustomModel model);
    // The agent context; an empty one when none is held.
    const chat::AgentContext& agent() const;
};

// The plan context of a task run from the turn's entity and its task input. An entity without a
// task input gives a context with the task id, the entity and the limits only (logged).
PlanContext new_plan_context(std::string task_id, chat::SharedChatContextEntity entity);

}  // namespace corvo::plan
