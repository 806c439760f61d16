// The codec of the records of chat_request_records.hpp, compiled once here (part 1).
#include "domain/records/chat_turn/chat_request_records.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::chat::ChatArgsAgentInfo);
CORVO_JSON_RECORD_INSTANTIATE(corvo::chat::AskQuestionConfig);
