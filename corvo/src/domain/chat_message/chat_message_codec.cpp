// The codec of the records of chat_message.hpp, compiled once here.
#include "domain/chat_message/chat_message.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::chat_message::ChatContent);
