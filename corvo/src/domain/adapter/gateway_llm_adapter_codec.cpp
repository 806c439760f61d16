// The codec of the records of gateway_llm_adapter.hpp, compiled once here.
#include "domain/adapter/gateway_llm_adapter.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::adapter::LLMCustomModelRawMessageResponse);
