#pragma once
// The user's message as sent with a new agent task and with a conversation topic's extra
// context: an id and the message's parts, written {"id":...,"messages":[...]}. Not the prompt-side
// user input of a turn (`prompt::UserInput`).

#include "domain/records/chat/chat_message_part.hpp"

#include "corvo/base/json_codec.hpp"

#include <string>
#include <vector>

namespace corvo::plan {

struct UserInput {
    std::string id;
    std::vector<chat::StandardChatMessagePart> messages;
};
CORVO_JSON_RECORD(UserInput, (), (id, messages))

}  // namespace corvo::plan
