#pragma once
// The status of a chat turn, stored in `chat_turn.turn_status` as its text.

#include <boost/describe/enum.hpp>

#include <optional>
#include <string_view>

namespace corvo::chat_turn {

enum class ChatTurnStatus { in_progress, completed, failed, canceled, paused, queuing };
BOOST_DESCRIBE_ENUM(ChatTurnStatus, in_progress, completed, failed, canceled, paused, queuing)

std::string_view status_text(ChatTurnStatus status);
// Exactly one of the six stored texts (case-sensitive); anything else gives none.
std::optional<ChatTurnStatus> parse_status(std::string_view text);

}  // namespace corvo::chat_turn
