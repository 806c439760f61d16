// The codec of the records of chat_event_records.hpp, compiled once here (part 1).
#include "domain/records/chat_turn/chat_event_records.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::chat::ChatMetadataEventPayload);
CORVO_JSON_RECORD_INSTANTIATE(corvo::chat::UserMessageEventPayload);
CORVO_JSON_RECORD_INSTANTIATE(corvo::chat::ChatPlanItemEventPayload);
