// The codec of the records of reply_parsing.hpp, compiled once here.
#include "domain/plan/client_loop/reply_parsing.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::plan::ParsedToolcall);
CORVO_JSON_RECORD_INSTANTIATE(corvo::plan::PlanItemLLMResponse);
