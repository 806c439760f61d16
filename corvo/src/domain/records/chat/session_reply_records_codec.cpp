// The codec of the records of session_reply_records.hpp, compiled once here.
#include "domain/records/chat/session_reply_records.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::chat::WorktreeData);
CORVO_JSON_RECORD_INSTANTIATE(corvo::chat::SessionData);
CORVO_JSON_RECORD_INSTANTIATE(corvo::chat::TodoItem);
CORVO_JSON_RECORD_INSTANTIATE(corvo::chat::TodoList);
CORVO_JSON_RECORD_INSTANTIATE(corvo::chat::AgentCall);
