// The codec of the records of gateway_calls.hpp, compiled once here (part 1).
#include "domain/adapter/gateway_calls.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::adapter::SaveCommercialStatusRequest);
CORVO_JSON_RECORD_INSTANTIATE(corvo::adapter::DocumentSetListRequest);
CORVO_JSON_RECORD_INSTANTIATE(corvo::adapter::DocumentSetInfoRequest);
CORVO_JSON_RECORD_INSTANTIATE(corvo::adapter::DocumentSetDiffRequest);
CORVO_JSON_RECORD_INSTANTIATE(corvo::adapter::DocumentInfoRequest);
CORVO_JSON_RECORD_INSTANTIATE(corvo::adapter::DocumentSetListItem);
CORVO_JSON_RECORD_INSTANTIATE(corvo::adapter::DocumentSetListResponse);
CORVO_JSON_RECORD_INSTANTIATE(corvo::adapter::DocumentListItem);
CORVO_JSON_RECORD_INSTANTIATE(corvo::adapter::DocumentsList);
CORVO_JSON_RECORD_INSTANTIATE(corvo::adapter::DocumentSetInfoData);
CORVO_JSON_RECORD_INSTANTIATE(corvo::adapter::DocumentSetInfoResponse);
CORVO_JSON_RECORD_INSTANTIATE(corvo::adapter::DocumentInfoResponse);
CORVO_JSON_RECORD_INSTANTIATE(corvo::adapter::DocumentSetDiffItem);
CORVO_JSON_RECORD_INSTANTIATE(corvo::adapter::DocumentSetDiffResponse);
CORVO_JSON_RECORD_INSTANTIATE(corvo::adapter::BackendTeamAgentSubAgent);
CORVO_JSON_RECORD_INSTANTIATE(corvo::adapter::BackendTeamAgentCreateRequest);
CORVO_JSON_RECORD_INSTANTIATE(corvo::adapter::BackendTeamAgentCreateResponse);
CORVO_JSON_RECORD_INSTANTIATE(corvo::adapter::BackendTeamAgentRemoveRequest);
CORVO_JSON_RECORD_INSTANTIATE(corvo::adapter::BackendTeamAgentRemoveResponse);
