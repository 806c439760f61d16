#pragma once
// The role of a chat message read from its text.

#include "domain/records/chat/chat_message_records.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace corvo::chat {

// "user", "assistant" or "system", case-sensitive; anything else fails with
// "Invalid chat message role: <text>".
std::expected<ChatMessageRole, std::string> parse_chat_message_role(std::string_view text);

}  // namespace corvo::chat
