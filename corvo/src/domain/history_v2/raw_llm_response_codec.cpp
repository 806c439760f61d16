// The codec of the records of raw_llm_response.hpp, compiled once here.
#include "domain/history_v2/raw_llm_response.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::history_v2::RawLLMResponseToolCall);
CORVO_JSON_RECORD_INSTANTIATE(corvo::history_v2::RawLLMResponse);
