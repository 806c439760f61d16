// The codec of the records of core_memory_handler.hpp, compiled once here.
#include "handler/core_memory/core_memory_handler.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::handler::GetCoreMemoryRequest);
CORVO_JSON_RECORD_INSTANTIATE(corvo::handler::ForgetCoreMemoryRequest);
CORVO_JSON_RECORD_INSTANTIATE(corvo::handler::GetReferenceRequest);
CORVO_JSON_RECORD_INSTANTIATE(corvo::handler::CoreMemorySimpleDTO);
CORVO_JSON_RECORD_INSTANTIATE(corvo::handler::UserCoreMemoryReply);
CORVO_JSON_RECORD_INSTANTIATE(corvo::handler::ProjectCoreMemoryReply);
