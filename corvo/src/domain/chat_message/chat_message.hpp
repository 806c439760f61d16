#pragma once
// One chat message as the services see it: the `chat_message` row joined with the content row of
// its kind, the mapping between both, and the message as a model reads it.

#include "domain/records/chat/chat_message_part.hpp"
#include "domain/records/chat/chat_message_records.hpp"
#include "domain/common/repository_error.hpp"
#include "infrastructure/dal/model/entities.hpp"

#include "corvo/base/json_codec.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace corvo::chat_message {

using chat::ChatMessageRole;
using chat::ChatMessageType;
using chat::StandardChatMessagePart;
using common::RepositoryError;

using ChatMessageRow = dal::model::ChatMessage;
using ChatMessageGeneralRow = dal::model::ChatMessageGeneral;
using ChatMessageChatRow = dal::model::ChatMessageChat;
using ChatMessageTaskRow = dal::model::ChatMessageTask;

// The parts of a user's message.
struct GeneralContent {
    std::vector<StandardChatMessagePart> parts;
};
// An answer with the model's reasoning; stored as {"content":...,"reasoning_content":... or null}.
struct ChatContent {
    std::string content;
    std::optional<std::string> reasoning_content;
};
CORVO_JSON_RECORD(ChatContent, (), (content, reasoning_content))
constexpr json::RecordOptions corvo_json_options(const ChatContent*) { return {.null_for_absent = true}; }
// A message of a task: the content value is stored as its JSON text.
struct TaskContent {
    std::string task_id;
    boost::json::value content;
    std::string summary;
};
using ChatMessageContent = std::variant<GeneralContent, ChatContent, TaskContent>;

struct ChatMessage {
    std::string session_id;
    std::string message_id;
    std::optional<std::string> reply_to_message_id;
    ChatMessageContent content;
    std::optional<boost::json::value> user_message_context;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
    std::uint32_t message_index = 0;
    bool revertible = true;
    ChatMessageRole role = ChatMessageRole::user;
    ChatMessageType message_type = ChatMessageType::general;

    // A new message: a fresh object id, no user context, both times now (read separately), index 0,
    // revertible.
    static ChatMessage make(std::string session_id, ChatMessageContent content, ChatMessageRole role,
                            ChatMessageType message_type, std::optional<std::string> reply_to_message_id);
};

std::string_view type_text(ChatMessageType type);
std::string_view role_text(ChatMessageRole role);

// The new `chat_message` row of a message (row number, archive flag and deletion time unset).
ChatMessageRow to_row(const ChatMessage& message);
// The JSON text of a content as its side row stores it.
std::string general_content_text(const GeneralContent& content);
std::string chat_content_text(const ChatContent& content);
std::string task_content_text(const TaskContent& content);

// A row and its side row back into a message.
std::expected<ChatMessage, RepositoryError> try_from_general_models(const ChatMessageRow& row,
                                                                    const ChatMessageGeneralRow& side);
std::expected<ChatMessage, RepositoryError> try_from_chat_models(const ChatMessageRow& row,
                                                                 const ChatMessageChatRow& side);
// Content that is not valid JSON is logged and read as an empty object.
std::expected<ChatMessage, RepositoryError> try_from_task_models(const ChatMessageRow& row,
                                                                 const ChatMessageTaskRow& side);

// A message as a model receives it: never without text.
struct StandardChatMessage {
    ChatMessageRole role = ChatMessageRole::user;
    std::vector<StandardChatMessagePart> message;
};
inline constexpr std::string_view image_prompt_text = "Please respond to the image(s).";
inline constexpr std::string_view default_message_text = "Oops! something went wrong, please try again later.";
StandardChatMessage to_standard_chat_message(const ChatMessage& message);

}  // namespace corvo::chat_message

CORVO_JSON_RECORD_EXTERN(corvo::chat_message::ChatContent);
