// The codec of the records of tool_call_model.hpp, compiled once here.
#include "domain/agent_v3/types/tool_call_model.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::agent_v3::ToolCallModel);
