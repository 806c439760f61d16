// The codec of the records of chat_session.hpp, compiled once here.
#include "domain/records/chat/chat_session.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::chat::ChatSessionContext);
