// The codec of the records of llm_adapter.hpp, compiled once here.
#include "domain/records/adapter/llm_adapter.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::adapter::TeamAgentListRequest);
CORVO_JSON_RECORD_INSTANTIATE(corvo::adapter::TeamAgentListItem);
CORVO_JSON_RECORD_INSTANTIATE(corvo::adapter::TeamAgentListResponse);
