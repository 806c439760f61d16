// The codec of the records of custom_agent_records.hpp, compiled once here.
#include "domain/records/agent/custom_agent_records.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::agent::MCPServer);
CORVO_JSON_RECORD_INSTANTIATE(corvo::agent::BuiltInToolItem);
CORVO_JSON_RECORD_INSTANTIATE(corvo::agent::Agent);
