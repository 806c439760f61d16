// The codec of the records of node_records.hpp, compiled once here.
#include "domain/agent_v3/types/node_records.hpp"

// Supplies the instantiations that the header declares as extern for these two records; the lines
// on both sides must be added or removed together.
CORVO_JSON_RECORD_INSTANTIATE(corvo::agent_v3::CallAgent);
CORVO_JSON_RECORD_INSTANTIATE(corvo::agent_v3::CallTool);

// One line for each result type that declares its members out of line in the header.
CORVO_RECORD_MEMBERS_DEFAULTED(corvo::agent_v3::PlanningResult, PlanningResult);
CORVO_RECORD_MEMBERS_DEFAULTED(corvo::agent_v3::DispatchResult, DispatchResult);
CORVO_RECORD_MEMBERS_DEFAULTED(corvo::agent_v3::AgentCallResult, AgentCallResult);
CORVO_RECORD_MEMBERS_DEFAULTED(corvo::agent_v3::InterruptResult, InterruptResult);
CORVO_RECORD_MEMBERS_DEFAULTED(corvo::agent_v3::ToolCallHandlerResult, ToolCallHandlerResult);
