// The codec of the records of toolcall_service.hpp, compiled once here.
#include "domain/toolcall/toolcall_service.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::toolcall::LlmToolFunction);
CORVO_JSON_RECORD_INSTANTIATE(corvo::toolcall::LlmTool);
CORVO_JSON_RECORD_INSTANTIATE(corvo::toolcall::Toolcall);
