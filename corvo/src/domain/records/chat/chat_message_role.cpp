/*
 * Compares the text with three fixed words; a text that matches none, the empty one included, is
 * quoted in the error.
 */
#include "domain/records/chat/chat_message_role.hpp"

namespace corvo::chat {

std::expected<ChatMessageRole, std::string> parse_chat_message_role(std::string_view text) {
    if (text == "user") return ChatMessageRole::user;
    if (text == "assistant") return ChatMessageRole::assistant;
    if (text == "system") return ChatMessageRole::system;
    return std::unexpected("Invalid chat message role: " + std::string(text));
}

}  // namespace corvo::chat
