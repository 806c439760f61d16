// The codec of the records of chat_operation_records.hpp, compiled once here.
#include "domain/chat/chat_operation_records.hpp"

// The types are named in full because these lines stand outside namespace corvo::chat; a record
// added to the header gets its codec compiled here only through a line of its own.
CORVO_JSON_RECORD_INSTANTIATE(corvo::chat::ChatTurnCostUsage);
CORVO_JSON_RECORD_INSTANTIATE(corvo::chat::ChatTurnCostDetail);
CORVO_JSON_RECORD_INSTANTIATE(corvo::chat::ForkSessionResponse);
CORVO_JSON_RECORD_INSTANTIATE(corvo::chat::GetSessionUsageRequest);
CORVO_JSON_RECORD_INSTANTIATE(corvo::chat::SessionUsageExtraInfo);
CORVO_JSON_RECORD_INSTANTIATE(corvo::chat::SessionUsage);
CORVO_JSON_RECORD_INSTANTIATE(corvo::chat::GetSessionUsageResponse);
