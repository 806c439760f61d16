// The codec of the records of message_info_records.hpp, compiled once here.
#include "domain/records/chat_turn/message_info_records.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::chat::MessagePlanItem);
CORVO_JSON_RECORD_INSTANTIATE(corvo::chat::MessageSummary);
CORVO_JSON_RECORD_INSTANTIATE(corvo::chat::MessageInfo);

CORVO_RECORD_MEMBERS_DEFAULTED(corvo::chat::MessagePlanItem, MessagePlanItem);

CORVO_RECORD_MEMBERS_DEFAULTED(corvo::chat::MessageInfo, MessageInfo);
