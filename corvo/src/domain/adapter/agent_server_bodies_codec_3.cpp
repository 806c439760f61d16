// The codec of the records of agent_server_bodies.hpp, compiled once here (part 3: the turn start).
#include "domain/adapter/agent_server_bodies.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::adapter::McpToolInfo);
CORVO_JSON_RECORD_INSTANTIATE(corvo::adapter::McpInfo);
CORVO_JSON_RECORD_INSTANTIATE(corvo::adapter::RawRule);
CORVO_JSON_RECORD_INSTANTIATE(corvo::adapter::AgentDsl);
CORVO_JSON_RECORD_INSTANTIATE(corvo::adapter::RawMetaForPromptSessionIds);
CORVO_JSON_RECORD_INSTANTIATE(corvo::adapter::CreateAgentTaskExtraConfig);
CORVO_JSON_RECORD_INSTANTIATE(corvo::adapter::CreateAgentTaskRequest);
