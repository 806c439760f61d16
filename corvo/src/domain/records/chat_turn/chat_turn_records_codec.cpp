// The codec of the records of chat_turn_records.hpp, compiled once here.
#include "domain/records/chat_turn/chat_turn_records.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::chat_turn::PersistUserMessageContext);
CORVO_JSON_RECORD_INSTANTIATE(corvo::chat_turn::ChatTurnContext);
CORVO_JSON_RECORD_INSTANTIATE(corvo::chat_turn::ChatTurnAdditionalContext);

CORVO_RECORD_MEMBERS_DEFAULTED(corvo::chat_turn::ChatTurnContext, ChatTurnContext);
