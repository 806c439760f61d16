// The codec of the records of server_history_build.hpp, compiled once here.
#include "domain/chat/server_history_build.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::chat::GetHistoryStateRequest);
CORVO_JSON_RECORD_INSTANTIATE(corvo::chat::GetHistoryStateResponse);
