// The codec of the records of mcp_records.hpp, compiled once here.
#include "domain/toolcall/mcp_records.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::toolcall::ListAgentExtensionParams);
CORVO_JSON_RECORD_INSTANTIATE(corvo::toolcall::AgentExtensionManifest);
CORVO_JSON_RECORD_INSTANTIATE(corvo::toolcall::AgentExtensionTool);
CORVO_JSON_RECORD_INSTANTIATE(corvo::toolcall::AgentExtension);
