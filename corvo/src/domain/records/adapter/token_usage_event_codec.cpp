// The codec of the record of token_usage_event.hpp, compiled once here.
#include "domain/records/adapter/token_usage_event.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::adapter::TokenUsageEvent);
