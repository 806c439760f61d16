// The codec of the records of manager_messages.hpp, compiled once here.
#include "infrastructure/rpc/manager_messages.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::rpc::BaseResp);
CORVO_JSON_RECORD_INSTANTIATE(corvo::rpc::CommandResultPayload);
CORVO_JSON_RECORD_INSTANTIATE(corvo::rpc::ExecuteCommandRequest);
CORVO_JSON_RECORD_INSTANTIATE(corvo::rpc::ExecuteCommandResponse);
