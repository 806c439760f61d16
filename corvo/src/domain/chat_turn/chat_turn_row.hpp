#pragma once
// A chat turn between its record and its row of `chat_turn`.

#include "domain/records/chat_turn/chat_turn_records.hpp"
#include "infrastructure/dal/model/entities.hpp"

#include <expected>
#include <string>

namespace corvo::chat_turn {

using ChatTurnRow = dal::model::ChatTurn;

// The row to insert: `id` and `deleted_at` are left to the database, both times are now.
ChatTurnRow into_new_row(const ChatTurnEntity& turn);
// An unreadable context document gives its default and a warning; only an unknown status text
// fails, with "Invalid chat turn status: <text>".
std::expected<ChatTurnEntity, std::string> from_row(const ChatTurnRow& row);
// The same, taking the row's texts instead of copying them.
std::expected<ChatTurnEntity, std::string> from_row(ChatTurnRow&& row);

std::string error_message_text(const protocol::ErrorResponse& error);

}  // namespace corvo::chat_turn
