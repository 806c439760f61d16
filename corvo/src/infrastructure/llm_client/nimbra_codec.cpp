// The codec of the records of nimbra.hpp, compiled once here.
#include "infrastructure/llm_client/nimbra.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::llm_client::NimbraError);
CORVO_JSON_RECORD_INSTANTIATE(corvo::llm_client::NimbraContextCreateResponse);
