#pragma once
// The events a chat turn sends out: what it streams to the IDE while it runs, and how it ends.
// Sending never fails toward the caller.

#include "domain/records/chat/chat_message_records.hpp"
#include "domain/records/chat/general_chat_records.hpp"
#include "domain/records/chat/message_content.hpp"
#include "domain/records/chat/session_reply_records.hpp"
#include "domain/records/chat_turn/chat_event_records.hpp"
#include "domain/records/chat_turn/chat_turn_records.hpp"
#include "domain/records/chat_turn/message_info_records.hpp"
#include "infrastructure/protocol/reply.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <expected>
#include <string>

namespace corvo::chat {

// How a turn ended: its final content, or the error shown to the user.
using TurnOutcome = std::expected<boost::json::value, protocol::ErrorResponse>;

class TurnEventSink {
public:
    virtual ~TurnEventSink() = default;

    virtual boost::asio::awaitable<void> start_initial_notification(bool is_v3_process) = 0;
    virtual boost::asio::awaitable<void> send_text_message(GeneralChatStreamingData chunk) = 0;
    virtual boost::asio::awaitable<void> send_plan_item(ChatPlanItemEventPayload payload,
                                                        TypedMessageContent update) = 0;
    // The same with the payload already in the form the IDE receives (the compact JSON text of a
    // `ChatPlanItemEventPayload`) and the content update made only if it is written: one that a
    // newer update replaces while writes wait is never made. By default both are made at once.
    virtual boost::asio::awaitable<void> send_plan_item_from(std::string payload, ContentSource update);
    virtual boost::asio::awaitable<void> finish(TurnOutcome outcome) = 0;
    virtual boost::asio::awaitable<void> pause() = 0;
    virtual boost::asio::awaitable<void> queuing(RequestWaitInQueueEvent event) = 0;
    virtual boost::asio::awaitable<void> cancel(std::string reason) = 0;
    virtual boost::asio::awaitable<void> fee_usage(FeeUsageEvent event) = 0;
    virtual boost::asio::awaitable<void> token_usage(chat_turn::TokenUsageEvent usage) = 0;
    virtual boost::asio::awaitable<void> update_token_usage_from_framework(TokenUsage usage) = 0;
    virtual boost::asio::awaitable<void> send_agent_call_event(AgentCall call) = 0;
    virtual boost::asio::awaitable<void> send_session_title(SessionTitleEventPayload payload) = 0;
    virtual boost::asio::awaitable<void> notify_usage(NotifyUsageEvent event) = 0;
    virtual boost::asio::awaitable<void> content_filter_warning(LLMContentFilterWarningEvent event) = 0;
};

}  // namespace corvo::chat
