// The codec of the records of custom_agent_requests.hpp, compiled once here.
#include "domain/records/agent/custom_agent_requests.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::agent::EnterpriseInstall);
CORVO_JSON_RECORD_INSTANTIATE(corvo::agent::EnterpriseSubAgent);
CORVO_JSON_RECORD_INSTANTIATE(corvo::agent::CreateOrUpdateAgentReq);
CORVO_JSON_RECORD_INSTANTIATE(corvo::agent::DeleteAgentReq);
CORVO_JSON_RECORD_INSTANTIATE(corvo::agent::GetAgentListReq);
CORVO_JSON_RECORD_INSTANTIATE(corvo::agent::EnterprisePublishReq);
CORVO_JSON_RECORD_INSTANTIATE(corvo::agent::RemoveMcpServerReq);
CORVO_JSON_RECORD_INSTANTIATE(corvo::agent::UpdateMcpAgentRelationsReq);
CORVO_JSON_RECORD_INSTANTIATE(corvo::agent::UpdateAgentMcpServersReq);
CORVO_JSON_RECORD_INSTANTIATE(corvo::agent::TeamAgentListReq);
CORVO_JSON_RECORD_INSTANTIATE(corvo::agent::TeamAgentDetailsReq);
CORVO_JSON_RECORD_INSTANTIATE(corvo::agent::UpdateSubAgentRelationReq);
CORVO_JSON_RECORD_INSTANTIATE(corvo::agent::CreateOrPolishAgentViaLLMRequest);
