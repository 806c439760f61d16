// The codec of the records of chat_message_data.hpp, compiled once here (part 1).
#include "domain/chat/chat_message_data.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::chat::ChatMessageData);
