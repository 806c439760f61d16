#pragma once
// What a chat turn keeps: its assistant message, the turn context in its row, its file snapshots,
// and the session's stored messages it reads back. Writes never fail toward the caller.

#include "domain/records/chat/chat_message_records.hpp"
#include "domain/records/chat/message_content.hpp"
#include "domain/records/chat/session_reply_records.hpp"
#include "domain/records/chat_turn/chat_event_records.hpp"
#include "domain/records/chat_turn/chat_turn_records.hpp"
#include "domain/records/chat_turn/message_info_records.hpp"
#include "domain/records/context/context_resolver_records.hpp"
#include "domain/records/snapshot/ai_edit_diff.hpp"
#include "framework/tool/toolcall_result.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace corvo::chat {

// The content of the turn's assistant message.
struct TurnContentMessage {
    std::optional<std::string> reply_to_message_id;
    TypedMessageContent content;
};

class TurnStore {
public:
    virtual ~TurnStore() = default;

    virtual boost::asio::awaitable<void> update_content_message(TypedMessageContent update) = 0;
    virtual boost::asio::awaitable<void> flush_content_message() = 0;
    virtual boost::asio::awaitable<std::optional<TurnContentMessage>> get_turn_content_message() = 0;
    virtual boost::asio::awaitable<std::optional<MessagePlanItem>> update_content_message_if_need_upsert_finish(
        std::string label) = 0;
    virtual boost::asio::awaitable<void> append_references(std::vector<context::ContextResolverReference> references) = 0;
    virtual boost::asio::awaitable<void> save_fee_usage(FeeUsageEvent event) = 0;
    virtual boost::asio::awaitable<void> upsert_turn_notification(NotificationPayload notification) = 0;
    virtual boost::asio::awaitable<void> snapshot_chat_turn_finish() = 0;
    virtual boost::asio::awaitable<void> update_snapshot_info(
        std::string toolcall_id, std::vector<framework::tool::FileToolcallDataChange> changes) = 0;
    // Fails with a displayable text.
    virtual boost::asio::awaitable<std::expected<std::vector<snapshot::AiEditFileDiff>, std::string>>
    get_message_ai_edit_file_diff_list(snapshot::AiEditFileDiffListRequest request) = 0;
    virtual boost::asio::awaitable<std::expected<std::vector<ChatMessageRecord>, std::string>>
    get_all_user_messages_without_content_by_session_id(std::string session_id) = 0;
};

}  // namespace corvo::chat
