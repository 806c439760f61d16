// The codec of the records of execution.hpp, compiled once here.
#include "framework/agent/execution.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::framework::agent::GraphState);
CORVO_JSON_RECORD_INSTANTIATE(corvo::framework::agent::AgentCallInfo);
