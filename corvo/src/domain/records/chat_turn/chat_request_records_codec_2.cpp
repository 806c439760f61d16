// The codec of the records of chat_request_records.hpp, compiled once here (part 2).
#include "domain/records/chat_turn/chat_request_records.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::chat::ChatArgs);
CORVO_JSON_RECORD_INSTANTIATE(corvo::chat::ExtraChatParams);
