// The codec of the records of notification_payload.hpp, compiled once here.
#include "domain/records/chat_turn/notification_payload.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::chat_turn::CommercialPayload);
CORVO_JSON_RECORD_INSTANTIATE(corvo::chat_turn::ContentFilterWarning);
CORVO_JSON_RECORD_INSTANTIATE(corvo::chat_turn::MaxModeUsage);
