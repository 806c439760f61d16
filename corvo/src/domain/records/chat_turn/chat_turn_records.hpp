#pragma once
// The records of a chat turn: the turn as services see it, and the two JSON documents kept in its
// row (the turn context and the additional context) with the records nested in them.

#include "domain/records/adapter/token_usage_event.hpp"
#include "domain/records/agent_v3/types/agent_type.hpp"
#include "domain/records/agent_v3/types/core_memory_type.hpp"
#include "domain/records/chat/chat_message_records.hpp"
#include "domain/records/chat/session_reply_records.hpp"
#include "domain/records/chat_turn/chat_turn_status.hpp"
#include "domain/records/chat_turn/notification_payload.hpp"
#include "domain/records/context/context_resolver_records.hpp"
#include "domain/records/context/render_context_records.hpp"
#include "domain/records/model/custom_model.hpp"
#include "domain/records/web_search/web_search_records.hpp"
#include "infrastructure/protocol/reply.hpp"

#include "corvo/base/json_codec.hpp"

#include <boost/json.hpp>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::agent {
struct Agent;
}

namespace corvo::chat_turn {

using agent_v3::CoreMemoryType;

// The token usage of a turn.
using adapter::TokenUsageEvent;

// The render context of a turn's prompts.
using Context = context::Context;

// The user message's settings kept with the turn.
struct PersistUserMessageContext {
    std::optional<std::string> ruvo_env_name;
    model::CustomModel model_info;
    std::optional<boost::json::value> parsed_query;
    std::optional<std::uint8_t> asr_times;
    std::optional<bool> is_in_plan_mode;
    std::optional<bool> is_in_spec_mode;
    std::optional<std::string> command_type;
    std::optional<bool> is_append_msg;
};
CORVO_JSON_RECORD(PersistUserMessageContext, (),
                  (ruvo_env_name, model_info, parsed_query, asr_times, is_in_plan_mode, is_in_spec_mode, command_type,
                   is_append_msg))
inline constexpr std::array<std::string_view, 1> persist_user_message_left_out = {"is_append_msg"};
constexpr json::RecordOptions corvo_json_options(const PersistUserMessageContext*) {
    return {.null_for_absent = true, .left_out_when_absent = persist_user_message_left_out};
}

// The stored context of a turn.
struct ChatTurnContext {
    std::vector<context::ContextResolverReference> references;
    Context render_context;
    std::map<std::string, std::string> render_variables;
    std::optional<context::ContextResolverResultMetadata> metadata;
    std::optional<std::string> locale;
    std::optional<std::string> rewritten_query;
    PersistUserMessageContext persist_user_message_context;
    std::optional<std::string> trace_id;
    std::optional<chat::FeeUsageEvent> fee_usage;
    std::optional<chat::FeeUsageEvent> max_fee_usage;
    std::optional<TokenUsageEvent> token_usage;
    std::optional<std::vector<NotificationPayload>> notifications;
    std::optional<web_search::SearchReferenceData> search_reference_data;
    std::optional<std::vector<context::ExternalDocument>> document_contexts;
    std::optional<std::vector<std::string>> workspace_folders;
    std::optional<bool> is_user_canceled;

    CORVO_RECORD_MEMBERS_OUT_OF_LINE(ChatTurnContext);
};
CORVO_JSON_RECORD(ChatTurnContext, (),
                  (references, render_context, render_variables, metadata, locale, rewritten_query,
                   persist_user_message_context, trace_id, fee_usage, max_fee_usage, token_usage, notifications,
                   search_reference_data, document_contexts, workspace_folders, is_user_canceled))
inline constexpr std::array<std::string_view, 2> turn_context_left_out = {"workspace_folders", "is_user_canceled"};
constexpr json::RecordOptions corvo_json_options(const ChatTurnContext*) {
    return {.null_for_absent = true, .left_out_when_absent = turn_context_left_out};
}

// Four switches of a turn.
struct ChatTurnAdditionalContext {
    std::optional<bool> related_to_workspace;
    std::optional<chat::ShallowMementoType> smt;
    std::optional<CoreMemoryType> cmt;
    std::optional<bool> refresh_project_memento;
    bool operator==(const ChatTurnAdditionalContext&) const = default;
};
CORVO_JSON_RECORD(ChatTurnAdditionalContext, (), (related_to_workspace, smt, cmt, refresh_project_memento))
inline constexpr std::array<std::string_view, 2> additional_context_left_out = {"smt", "cmt"};
constexpr json::RecordOptions corvo_json_options(const ChatTurnAdditionalContext*) {
    return {.null_for_absent = true, .left_out_when_absent = additional_context_left_out};
}

// One turn of a chat session.
struct ChatTurnEntity {
    ChatTurnContext context;
    std::string turn_id;
    std::string session_id;
    std::string reply_to_message_id;
    std::string response_message_id;
    std::string agent_id;
    std::string agent_name;
    std::optional<std::string> agent_avatar_id;
    std::optional<protocol::ErrorResponse> error;
    ChatTurnAdditionalContext additional_context;
    bool is_worktree = false;
    ChatTurnStatus status = ChatTurnStatus::in_progress;
    agent_v3::AgentType agent_type = agent_v3::AgentType::builder;

    // A new turn with a fresh `turn_id`; in progress when no status is given. Only the agent's id,
    // name and avatar id are taken. Nothing is stored.
    static ChatTurnEntity make(std::string session_id, std::string reply_to_message_id,
                               std::string response_message_id, std::optional<ChatTurnStatus> status,
                               ChatTurnContext context, agent_v3::AgentType agent_type,
                               ChatTurnAdditionalContext additional_context,
                               std::optional<protocol::ErrorResponse> error, const agent::Agent* agent,
                               bool is_worktree);
};

}  // namespace corvo::chat_turn

CORVO_JSON_RECORD_EXTERN(corvo::chat_turn::PersistUserMessageContext);
CORVO_JSON_RECORD_EXTERN(corvo::chat_turn::ChatTurnContext);
CORVO_JSON_RECORD_EXTERN(corvo::chat_turn::ChatTurnAdditionalContext);
