#pragma once
// The chat stream's events: what carries a turn's progress to the IDE (`ServerSendChatEvent`,
// written {"event": name, "payload": {...}}), and their form on the turn's channel.

#include "domain/records/agent_v3/types/agent_type.hpp"
#include "domain/records/chat/agent_context.hpp"
#include "domain/records/chat/chat_message_part.hpp"
#include "domain/records/chat/chat_message_records.hpp"
#include "domain/records/chat/chat_stream.hpp"
#include "domain/records/chat/general_chat_records.hpp"
#include "domain/records/chat/session_reply_records.hpp"
#include "domain/records/chat_turn/chat_turn_status.hpp"
#include "domain/records/chat_turn/notification_payload.hpp"
#include "domain/records/context/context_resolver_records.hpp"
#include "domain/records/web_search/web_search_records.hpp"

#include "corvo/base/json_codec.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvo::chat {

using chat_turn::ChatTurnStatus;
// A notice shown in a turn; "notification_type" names its kind.
using NotificationPayload = chat_turn::NotificationPayload;

// The reply message made for a turn, with its context. Every key is written, null when absent.
struct ChatMetadataEventPayload {
    std::string message_id;
    std::string turn_id;
    std::string session_id;
    ChatMessageType message_type = ChatMessageType::task;
    std::uint32_t message_index = 0;
    ChatTurnStatus status = ChatTurnStatus::in_progress;
    std::string chat_process_version;
    AgentProcessSupport agent_process_support = AgentProcessSupport::v2;
    std::string reply_to_message_id;
    std::optional<std::vector<context::ContextResolverReference>> references;
    std::optional<context::ContextResolverResultMetadata> context_metadata;
    std::optional<web_search::SearchReferenceData> search_reference_data;
    std::optional<DocsetReferenceData> doc_references;
    agent_v3::AgentType agent_type = agent_v3::AgentType::custom;
    std::optional<std::string> agent_id;
    std::optional<std::string> agent_name;
    std::optional<std::string> agent_avatar_id;
    std::optional<boost::json::value> user_message_context;
    std::optional<std::string> trace_id;
    std::int64_t created_at = 0;
    std::optional<FeeUsageEvent> fee_usage;
    std::optional<FeeUsageEvent> max_fee_usage;
    std::optional<ModelSmartSelectionMeta> model_smart_selection_meta;
    std::optional<ShallowMementoType> shallow_memento_type;
    std::optional<std::string> request_client;
    std::optional<std::string> pylox_abtest;
    AgentTaskServiceStrategy agent_task_service_strategy = AgentTaskServiceStrategy::local;
    std::optional<bool> is_worktree;
};
CORVO_JSON_RECORD(ChatMetadataEventPayload, (),
                  (message_id, turn_id, session_id, message_type, message_index, status, chat_process_version,
                   agent_process_support, reply_to_message_id, references, context_metadata, search_reference_data,
                   doc_references, agent_type, agent_id, agent_name, agent_avatar_id, user_message_context, trace_id,
                   created_at, fee_usage, max_fee_usage, model_smart_selection_meta, shallow_memento_type,
                   request_client, pylox_abtest, agent_task_service_strategy, is_worktree))
constexpr json::RecordOptions corvo_json_options(const ChatMetadataEventPayload*) { return {.null_for_absent = true}; }

// The user's message as stored. Every key is written, null when absent.
struct UserMessageEventPayload {
    std::string session_id;
    std::string message_id;
    std::optional<std::string> turn_id;
    std::optional<ChatTurnStatus> status;
    ChatMessageType message_type = ChatMessageType::task;
    std::uint32_t message_index = 0;
    std::vector<StandardChatMessagePart> content;
    std::optional<boost::json::value> user_message_context;
    std::optional<std::vector<context::ContextResolverReference>> references;
    std::optional<context::ContextResolverResultMetadata> context_metadata;
    std::optional<web_search::SearchReferenceData> search_reference_data;
    std::optional<DocsetReferenceData> doc_references;
    agent_v3::AgentType agent_type = agent_v3::AgentType::custom;
    std::optional<std::string> agent_id;
    std::optional<std::string> agent_name;
    std::optional<std::string> agent_avatar_id;
    std::optional<std::string> trace_id;
    std::int64_t created_at = 0;
    std::optional<ShallowMementoType> shallow_memento_type;
    std::optional<std::string> request_client;
    std::string chat_process_version;
    AgentProcessSupport agent_process_support = AgentProcessSupport::v2;
    std::optional<std::string> pylox_abtest;
};
CORVO_JSON_RECORD(UserMessageEventPayload, (),
                  (session_id, message_id, turn_id, status, message_type, message_index, content,
                   user_message_context, references, context_metadata, search_reference_data, doc_references,
                   agent_type, agent_id, agent_name, agent_avatar_id, trace_id, created_at, shallow_memento_type,
                   request_client, chat_process_version, agent_process_support, pylox_abtest))
constexpr json::RecordOptions corvo_json_options(const UserMessageEventPayload*) { return {.null_for_absent = true}; }

// One plan item as the stream shows it; its key order differs from the stored plan item.
// `confirm_info`, `render_mode` and `agent_status` are left out when absent, the others null.
struct ChatPlanItemEventPayload {
    std::string id;
    std::string task_id;
    std::string thought;
    std::string reasoning_content;
    MessageToolcall tool_call_info;
    std::optional<MessageConfirmInfo> confirm_info;
    std::optional<std::string> agent_id;
    std::optional<std::string> agent_display_name;
    std::optional<std::string> agent_run_id;
    std::optional<std::string> sub_agent_call_description;
    std::optional<std::string> plan_type;
    std::optional<bool> hide;
    std::optional<std::string> render_mode;
    std::optional<std::string> agent_status;
};
CORVO_JSON_RECORD(ChatPlanItemEventPayload, (),
                  (id, task_id, thought, reasoning_content, tool_call_info, confirm_info, agent_id, agent_display_name,
                   agent_run_id, sub_agent_call_description, plan_type, hide, render_mode, agent_status))
inline constexpr std::string_view plan_item_event_left_out[] = {"confirm_info", "render_mode", "agent_status"};
constexpr json::RecordOptions corvo_json_options(const ChatPlanItemEventPayload*) {
    return {.null_for_absent = true, .left_out_when_absent = plan_item_event_left_out};
}

// Timing figures of a model request: only `enable_db_opt` is written as null when absent.
struct ChatTimingEventsPayload {
    std::optional<std::string> model_name;
    std::optional<std::string> model_provider_name;
    std::optional<std::string> model_account_name;
    std::optional<std::string> model_account_type;
    std::optional<bool> is_server_retried;
    std::optional<std::string> logid;
    std::optional<std::string> server_timing_header;
    std::optional<std::string> server_timing_info;
    boost::json::value data;
    std::optional<bool> enable_db_opt;
};
CORVO_JSON_RECORD(ChatTimingEventsPayload, (),
                  (model_name, model_provider_name, model_account_name, model_account_type, is_server_retried, logid,
                   server_timing_header, server_timing_info, data, enable_db_opt))
inline constexpr std::string_view timing_events_left_out[] = {
    "model_name", "model_provider_name", "model_account_name",   "model_account_type",
    "is_server_retried", "logid",      "server_timing_header", "server_timing_info"};
constexpr json::RecordOptions corvo_json_options(const ChatTimingEventsPayload*) {
    return {.null_for_absent = true, .left_out_when_absent = timing_events_left_out};
}

struct SessionTitleEventPayload {
    std::string session_id;
    std::string session_title;
};
CORVO_JSON_RECORD(SessionTitleEventPayload, (), (session_id, session_title))

// The end of a turn with its final status.
struct ChatDoneEventPayload {
    ChatTurnStatus status = ChatTurnStatus::completed;
};
CORVO_JSON_RECORD(ChatDoneEventPayload, (), (status))

// One chat stream event; the alternative's position is the kind, named by `chat_event_name`:
// "metadata", "text_message", "plan_item", "queuing", "fee_usage", "token_usage",
// "timing_events", "user_message", "session_title_message", "agent_call", "notification", "done".
using ServerSendChatEvent =
    std::variant<ChatMetadataEventPayload, GeneralChatStreamingData, ChatPlanItemEventPayload,
                 RequestWaitInQueueEvent, FeeUsageEvent, ChatTurnTokenUsage, ChatTimingEventsPayload,
                 UserMessageEventPayload, SessionTitleEventPayload, AgentCall, NotificationPayload,
                 ChatDoneEventPayload>;

std::string_view chat_event_name(const ServerSendChatEvent& event);
inline bool is_done_event(const ServerSendChatEvent& event) {
    return std::holds_alternative<ChatDoneEventPayload>(event);
}

// The event as the turn's channel carries it: its name and its payload's JSON object.
ChatStreamEvent to_stream_event(const ServerSendChatEvent& event);
inline bool is_done_event(const ChatStreamEvent& event) { return event.event == "done"; }
// {"event": name, "payload": payload}, the data of the event's stream message.
boost::json::value stream_event_json(ChatStreamEvent event);
// That data's text up to its payload: `{"event":"<name>","payload":`; a `}` after the payload ends it.
std::string stream_event_front(std::string_view name);

}  // namespace corvo::chat

namespace corvo::json {

template <>
struct Codec<chat::ServerSendChatEvent> {
    static bj::value encode(const chat::ServerSendChatEvent& event);
};

}  // namespace corvo::json

CORVO_JSON_RECORD_EXTERN(corvo::chat::ChatMetadataEventPayload);
CORVO_JSON_RECORD_EXTERN(corvo::chat::UserMessageEventPayload);
CORVO_JSON_RECORD_EXTERN(corvo::chat::ChatPlanItemEventPayload);
CORVO_JSON_RECORD_EXTERN(corvo::chat::ChatTimingEventsPayload);
CORVO_JSON_RECORD_EXTERN(corvo::chat::SessionTitleEventPayload);
CORVO_JSON_RECORD_EXTERN(corvo::chat::ChatDoneEventPayload);
