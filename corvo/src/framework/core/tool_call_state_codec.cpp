// The codec of the records of tool_call_state.hpp and toolcall_update_event.hpp, compiled once here.
#include "framework/core/tool_call_state.hpp"
#include "framework/core/toolcall_update_event.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::framework::core::ToolCallFailure);
CORVO_JSON_RECORD_INSTANTIATE(corvo::framework::core::ToolcallUpdateEvent);

CORVO_RECORD_MEMBERS_DEFAULTED(corvo::framework::core::ToolcallUpdateEvent, ToolcallUpdateEvent);
