// The codec of the records of custom_agent_info.hpp, compiled once here.
#include "domain/records/agent/custom_agent_info.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::agent::McpFolderInfo);
CORVO_JSON_RECORD_INSTANTIATE(corvo::agent::CustomAgentInfo);
