#pragma once
// The stored forms the chat stores read back: the texts of the message type, the session type
// and the agent process support (exact lower-case texts, no trimming, no case folding), the JSON
// record in a session row's `context` column, and the session entity made from a stored row.

#include "domain/records/chat/chat_message_records.hpp"
#include "domain/records/chat/chat_session_type.hpp"
#include "domain/common/service_error.hpp"
#include "infrastructure/dal/model/entities.hpp"

#include "corvo/base/json_codec.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::chat {

// A text outside the table fails with a system error of code 0: "Invalid chat message type: x",
// "Invalid chat session type: x", "Invalid agent process support: x".
std::expected<ChatMessageType, common::ServiceError> parse_chat_message_type(std::string_view text);
std::expected<ChatSessionType, common::ServiceError> parse_chat_session_type(std::string text);
std::expected<AgentProcessSupport, common::ServiceError> parse_agent_process_support(std::string_view text);

// The `context` column of a session row.
inline constexpr std::uint32_t default_server_history_cache_limit = 400;
struct ChatSessionContext {
    std::uint32_t server_history_cache_limit = default_server_history_cache_limit;
};
CORVO_JSON_RECORD(ChatSessionContext, (), (server_history_cache_limit))
inline constexpr std::string_view chat_session_context_defaulted[] = {"server_history_cache_limit"};
constexpr json::RecordOptions corvo_json_options(const ChatSessionContext*) {
    return {.defaulted = chat_session_context_defaulted};
}

// Exactly one JSON object or array with JSON white space around it; nothing when unreadable.
std::optional<ChatSessionContext> read_chat_session_context(std::string_view text);

// A chat session as the session store returns it.
struct ChatSession {
    std::string session_id;
    std::string project_id;
    std::vector<std::string> project_ids;
    std::string session_type;  // the stored text, unvalidated: parse_chat_session_type reads it
    std::optional<std::string> session_title;
    std::optional<std::string> worktree_id;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
    std::uint32_t server_history_cache_limit = default_server_history_cache_limit;
    AgentProcessSupport agent_process_support = AgentProcessSupport::v2;

    // Never fails: an unreadable context gives the default limit, an unknown agent process support v2;
    // an empty worktree id is none, an empty title stays an empty title.
    static ChatSession from_row(dal::model::ChatSession row, std::vector<std::string> project_ids);
};

}  // namespace corvo::chat

CORVO_JSON_RECORD_EXTERN(corvo::chat::ChatSessionContext);
