#pragma once
// A page of a session's messages read together with the count of its live user messages and the
// session itself, as the page's reply needs them.

#include "domain/chat/chat_message_data_page.hpp"
#include "domain/records/chat_turn/chat_service_error.hpp"
#include "domain/records/chat/chat_session.hpp"
#include "domain/records/chat_message/chat_message_service_error.hpp"
#include "domain/records/chat_session/chat_session_error.hpp"

#include <cstdint>
#include <expected>

namespace corvo::chat {

struct MessagePageWithCount {
    std::expected<ChatMessagePageParts, ChatServiceError> page;
    std::expected<std::uint64_t, chat_message::ChatMessageServiceError> user_message_count;
    std::expected<ChatSession, chat_session::ChatSessionError> session;
};

}  // namespace corvo::chat
