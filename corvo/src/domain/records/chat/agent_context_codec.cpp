// The codec of the records of agent_context.hpp, compiled once here.
#include "domain/records/chat/agent_context.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::chat::EvaluationTrafficControl);
CORVO_JSON_RECORD_INSTANTIATE(corvo::chat::AgentContext);

CORVO_RECORD_MEMBERS_DEFAULTED(corvo::chat::AgentContext, AgentContext);
