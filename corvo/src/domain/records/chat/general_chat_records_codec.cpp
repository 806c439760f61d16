// The codec of the records of general_chat_records.hpp, compiled once here.
#include "domain/records/chat/general_chat_records.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::chat::GeneralChatStreamingData);
