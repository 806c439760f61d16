// The codec of the records of session_title.hpp, compiled once here.
#include "domain/chat/session_title.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::chat::AgentSessionTitleRequestQuenbyParams);
CORVO_JSON_RECORD_INSTANTIATE(corvo::chat::AgentSessionTitleSuccessQuenbyParams);
