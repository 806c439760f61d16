#pragma once
// The JSON document stored as the content of a task-type assistant message: the task's id, the
// user message it answers, and the items the task streamed, oldest first.

#include "domain/records/chat_turn/message_info_records.hpp"

#include "corvo/base/json_codec.hpp"

#include <optional>
#include <string>
#include <vector>

namespace corvo::chat {

// `user_message_id` is written as null when absent; a missing key reads as absent.
struct ChatAssistantTaskContent {
    std::string task_id;
    std::optional<std::string> user_message_id;
    std::vector<MessageInfo> messages;
};
CORVO_JSON_RECORD(ChatAssistantTaskContent, (), (task_id, user_message_id, messages))
constexpr json::RecordOptions corvo_json_options(const ChatAssistantTaskContent*) { return {.null_for_absent = true}; }

}  // namespace corvo::chat

CORVO_JSON_RECORD_EXTERN(corvo::chat::ChatAssistantTaskContent);
