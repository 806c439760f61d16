// The codec of the records of team_agent_gateway.hpp, compiled once here.
#include "domain/adapter/team_agent_gateway.hpp"

// The same ten records, in the same order, as the extern declarations of the header; one declared
// there but left out here would have no compiled codec to link against.
CORVO_JSON_RECORD_INSTANTIATE(corvo::adapter::BackendTeamAgentListRequest);
CORVO_JSON_RECORD_INSTANTIATE(corvo::adapter::BackendTeamAgentListItem);
CORVO_JSON_RECORD_INSTANTIATE(corvo::adapter::BackendTeamAgentListResponse);
CORVO_JSON_RECORD_INSTANTIATE(corvo::adapter::BackendTeamAgentDetailsRequest);
CORVO_JSON_RECORD_INSTANTIATE(corvo::adapter::BackendTeamAgentDetailsItem);
CORVO_JSON_RECORD_INSTANTIATE(corvo::adapter::BackendTeamAgentDetailsResponse);
CORVO_JSON_RECORD_INSTANTIATE(corvo::adapter::TeamAgentDetailsRequest);
// Nested records have their own lines too, beside the items that hold them.
CORVO_JSON_RECORD_INSTANTIATE(corvo::adapter::TeamAgentSub);
CORVO_JSON_RECORD_INSTANTIATE(corvo::adapter::TeamAgentDetailsItem);
CORVO_JSON_RECORD_INSTANTIATE(corvo::adapter::TeamAgentDetailsResponse);
