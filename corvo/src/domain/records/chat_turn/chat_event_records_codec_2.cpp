// The codec of the records of chat_event_records.hpp, compiled once here (part 2).
#include "domain/records/chat_turn/chat_event_records.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::chat::ChatTimingEventsPayload);
CORVO_JSON_RECORD_INSTANTIATE(corvo::chat::SessionTitleEventPayload);
CORVO_JSON_RECORD_INSTANTIATE(corvo::chat::ChatDoneEventPayload);
