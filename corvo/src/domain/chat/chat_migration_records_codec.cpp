// The codec of the records of chat_migration_records.hpp, compiled once here.
#include "domain/chat/chat_migration_records.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::chat::ChatMultiMedia);
CORVO_JSON_RECORD_INSTANTIATE(corvo::chat::ChatMessageMetaToBeMigrated);
CORVO_JSON_RECORD_INSTANTIATE(corvo::chat::ChatMessageExceptionToBeMigrated);
CORVO_JSON_RECORD_INSTANTIATE(corvo::chat::ChatMessageToBeMigrated);
