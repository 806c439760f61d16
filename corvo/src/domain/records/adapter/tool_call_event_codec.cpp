// The codec of the records of tool_call_event.hpp, compiled once here.
#include "domain/records/adapter/tool_call_event.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::adapter::ToolCallEvent);
