#pragma once
// The per-turn input of a v3 agent task: the messages the turn answers, the user's query, the
// request's context and the prompt material of the turn. `resume_request` is left out when absent.
// The query and the prompt variables hold the message's text: copies of the record share them.

#include "domain/records/chat/agent_context.hpp"
#include "domain/records/chat/chat_message_part.hpp"
#include "domain/records/context/render_context_records.hpp"
#include "domain/records/model/custom_model.hpp"

#include "corvo/base/shared_value.hpp"

#include <boost/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvo::agent_v3 {

struct ResumeAgentTaskRequest {
    std::string server_task_id;
};
CORVO_JSON_RECORD(ResumeAgentTaskRequest, (), (server_task_id))

struct GenTaskContext {
    std::string message_id;
    std::string chat_session_id;
    std::string user_message_id;
    std::vector<std::string> history_message_ids;
    base::SharedValue<std::vector<chat::StandardChatMessagePart>> user_query;
    chat::AgentContext agent_context;
    context::Context render_context;
    base::SharedValue<boost::json::object> render_variables;
    model::CustomModel model_info;
    bool is_in_plan_mode = false;
    bool is_in_spec_mode = false;
    std::optional<std::string> command_type;
    std::optional<ResumeAgentTaskRequest> resume_request;
    std::uint32_t server_history_cache_limit = 0;
};
CORVO_JSON_RECORD(GenTaskContext, (),
                  (message_id, chat_session_id, user_message_id, history_message_ids, user_query, agent_context,
                   render_context, render_variables, model_info, is_in_plan_mode, is_in_spec_mode, command_type,
                   resume_request, server_history_cache_limit))
inline constexpr std::string_view gen_task_context_left_out[] = {"resume_request"};
constexpr json::RecordOptions corvo_json_options(const GenTaskContext*) {
    return {.null_for_absent = true, .left_out_when_absent = gen_task_context_left_out};
}

}  // namespace corvo::agent_v3

CORVO_JSON_RECORD_EXTERN(corvo::agent_v3::GenTaskContext);
