#pragma once
// A page of a session's messages with their turns, each turn held once, and the page's "messages"
// text written straight from it: the text `append_messages_text` writes for the page's entries,
// without an entry or a record per message.

#include "domain/chat/chat_operation_records.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace corvo::chat {

struct ChatMessagePageParts {
    static constexpr std::size_t no_turn = std::size_t(-1);

    std::vector<chat_message::ChatMessage> messages;  // the user and assistant messages, oldest first
    std::vector<std::optional<chat_turn::ChatTurnEntity>> turns;
    // By message: its place in `turns`, or `no_turn`. A user message's place is the turn it
    // started, of which its entry shows only `is_worktree`; an answer's is the turn it answers.
    std::vector<std::size_t> turn_of;
    std::string next_page_token;
    // By place in `turns`, when known: the place whose turn holds an equal context (the turn's
    // own place when none does). Empty when not known.
    std::vector<std::size_t> turn_context_source;
};

// The page as entries, each with its turn as `ChatService::get_messages` gives it: a user
// message's started turn without its contexts.
ChatMessagePage to_message_page(ChatMessagePageParts parts);
// The entries as parts, each entry's turn kept in a place of its own.
ChatMessagePageParts to_message_page_parts(ChatMessagePage page);

// The same text as `append_messages_text(out, to_message_page(parts).messages, support)`. It may
// move out of the parts, which the caller releases: after the reply has gone out, when it can.
void append_page_messages_text(std::string& out, ChatMessagePageParts&& parts, AgentProcessSupport agent_process_support);

}  // namespace corvo::chat
