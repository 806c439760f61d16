#pragma once
// One chat message as the IDE's message lists show it. Every member is written; absent values as
// null.

#include "domain/records/agent_v3/types/agent_type.hpp"
#include "domain/chat/chat_operation_records.hpp"
#include "domain/chat_message/chat_message.hpp"
#include "domain/records/chat_turn/chat_event_records.hpp"
#include "domain/records/chat/chat_message_records.hpp"
#include "domain/records/chat/session_reply_records.hpp"
#include "domain/chat_turn/chat_turn_repository.hpp"
#include "domain/records/chat_turn/chat_turn_records.hpp"
#include "domain/records/context/context_resolver_records.hpp"
#include "domain/records/context/render_context_records.hpp"
#include "domain/records/web_search/web_search_records.hpp"
#include "infrastructure/protocol/reply.hpp"

#include "corvo/base/json_codec.hpp"
#include "corvo/base/json_record_text.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace corvo::chat {

// The user message context a record shows: the message's own JSON, or the persisted context of the
// turn it answers, kept as its record until it is written (as text, with no JSON value in between).
class UserMessageContext {
public:
    UserMessageContext(boost::json::value own) : context_(std::move(own)) {}
    explicit UserMessageContext(chat_turn::PersistUserMessageContext persisted) : context_(std::move(persisted)) {}

    boost::json::value to_json() const;
    boost::json::value take_json() &&;
    void append_text(std::string& out) const;

private:
    std::variant<boost::json::value, chat_turn::PersistUserMessageContext> context_;
};
std::string corvo_json_debug(const UserMessageContext& context);  // the masked form of its JSON

}  // namespace corvo::chat

namespace corvo::json {

template <>
struct Codec<chat::UserMessageContext> {
    static Result<chat::UserMessageContext> decode(const bj::value& v, DecodeContext& ctx) {
        auto own = Codec<bj::value>::decode(v, ctx);
        if (!own) return std::unexpected(std::move(own.error()));
        return chat::UserMessageContext(std::move(*own));
    }
    static bj::value encode(const chat::UserMessageContext& v) { return v.to_json(); }
};

template <>
void append_encoded<chat::UserMessageContext>(std::string& out, const chat::UserMessageContext& v);

}  // namespace corvo::json

namespace corvo::chat {

struct ChatMessageData {
    std::string session_id;
    std::string message_id;
    std::optional<std::string> turn_id;
    std::optional<chat_turn::ChatTurnStatus> status;
    ChatMessageType message_type = ChatMessageType::chat;
    ChatMessageRole role = ChatMessageRole::user;
    std::uint32_t message_index = 0;
    boost::json::value content;
    std::optional<std::string> reply_to_message_id;
    std::optional<UserMessageContext> user_message_context;
    std::optional<protocol::ErrorResponse> error;
    bool revertible = false;
    std::optional<std::vector<context::ContextResolverReference>> references;
    std::optional<context::ContextResolverResultMetadata> context_metadata;
    std::optional<web_search::SearchReferenceData> search_reference_data;
    std::optional<DocsetReferenceData> doc_references;
    agent_v3::AgentType agent_type = agent_v3::AgentType::chat;
    std::optional<std::string> agent_id;
    bool agent_is_built_in = false;
    std::optional<std::string> agent_name;
    std::optional<std::string> agent_avatar_id;
    std::optional<std::string> env_name;
    std::optional<std::string> trace_id;
    std::int64_t created_at = 0;
    std::optional<FeeUsageEvent> fee_usage;
    std::optional<FeeUsageEvent> max_fee_usage;
    std::optional<std::vector<NotificationPayload>> notifications;
    std::optional<ModelSmartSelectionMeta> model_smart_selection_meta;
    std::optional<bool> from_append_msg;
    std::optional<ShallowMementoType> shallow_memento_type;
    std::optional<std::vector<boost::json::value>> timing_events;  // a list of timing events
    std::optional<std::string> request_client;
    std::string chat_process_version;
    std::optional<ChatTurnTokenUsage> token_usage;
    std::optional<std::string> pylox_abtest;
    AgentProcessSupport agent_process_support = AgentProcessSupport::v2;
    std::optional<bool> is_worktree;
};
CORVO_JSON_RECORD(ChatMessageData, (),
                  (session_id, message_id, turn_id, status, message_type, role, message_index, content,
                   reply_to_message_id, user_message_context, error, revertible, references, context_metadata,
                   search_reference_data, doc_references, agent_type, agent_id, agent_is_built_in, agent_name,
                   agent_avatar_id, env_name, trace_id, created_at, fee_usage, max_fee_usage, notifications,
                   model_smart_selection_meta, from_append_msg, shallow_memento_type, timing_events, request_client,
                   chat_process_version, token_usage, pylox_abtest, agent_process_support, is_worktree))
constexpr json::RecordOptions corvo_json_options(const ChatMessageData*) { return {.null_for_absent = true}; }

// The records the IDE shows, one per entry in order. A turn's data fills the turn fields of
// messages other than the user's; `agent_process_support` is the session's, the same on each.
std::vector<ChatMessageData> to_chat_message_data(std::vector<ChatMessageWithTurn> entries,
                                                  AgentProcessSupport agent_process_support);
ChatMessageData to_chat_message_data(chat_message::ChatMessage message, std::optional<chat_turn::ChatTurnEntity> turn,
                                     AgentProcessSupport agent_process_support);

// The content the IDE renders: parts as an array, text as {"content","reasoning_content"}, task
// content with the tool-call results of its plan items slimmed.
boost::json::value message_content_json(chat_message::ChatMessageContent content);
// The "messages" of task content with each plan item slimmed; the value unchanged when it has no
// such member or the member is no list of message entries.
boost::json::value slim_task_content(boost::json::value content);

// The token usage sent with a turn: input and output only when both totals are known.
ChatTurnTokenUsage turn_token_usage_payload(const chat_turn::TokenUsageEvent& usage,
                                            std::optional<std::int32_t> max_tokens);
// The token usage the IDE shows; none unless both totals are known.
std::optional<ChatTurnTokenUsage> build_turn_token_usage(const chat_turn::TokenUsageEvent& usage,
                                                         std::optional<std::int32_t> max_tokens);
// The sum of a model's prompt and answer limits, held to the 32-bit range; none unless both are set.
std::optional<std::int32_t> model_token_limit(std::optional<std::int32_t> prompt_max_tokens,
                                              std::optional<std::int32_t> max_tokens);
std::vector<ExternalDocumentReferenceItem> to_external_document_references(
    const std::vector<context::ExternalDocument>& documents);

// Adds "messages" to a reply object under construction.
inline void write_messages(boost::json::object& reply, const std::vector<ChatMessageData>& messages) {
    boost::json::array list;
    list.reserve(messages.size());
    for (const auto& m : messages) list.push_back(json::encode(m));
    reply["messages"] = std::move(list);
}
// The same, with the records' JSON members (content, user message context) moved into the reply
// rather than copied; the text written is the same.
void write_messages(boost::json::object& reply, std::vector<ChatMessageData>&& messages);
// The list of the records as JSON text, written straight to `out`: the text of the "messages"
// that `write_messages` adds.
void append_messages_text(std::string& out, const std::vector<ChatMessageData>& messages);
// The records of `entries` as that list's text, each converted and written in turn.
void append_messages_text(std::string& out, std::vector<ChatMessageWithTurn> entries,
                          AgentProcessSupport agent_process_support);

}  // namespace corvo::chat

CORVO_JSON_RECORD_EXTERN(corvo::chat::ChatMessageData);
