// The codec of the records of model_events.hpp, compiled once here (part 2).
#include "infrastructure/telemetry/events/model_events.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::telemetry::PlanMaxModelEventParams);
CORVO_JSON_RECORD_INSTANTIATE(corvo::telemetry::PlanMaxModeMetrics);
CORVO_JSON_RECORD_INSTANTIATE(corvo::telemetry::PlanToolTokenUsageParams);
CORVO_JSON_RECORD_INSTANTIATE(corvo::telemetry::PlanToolTokenUsageMetrics);
CORVO_JSON_RECORD_INSTANTIATE(corvo::telemetry::DrelmDupToocallPayload);
CORVO_JSON_RECORD_INSTANTIATE(corvo::telemetry::DrelmDupToolcallMetrics);
CORVO_JSON_RECORD_INSTANTIATE(corvo::telemetry::CustomAgentPromptEventParams);
CORVO_JSON_RECORD_INSTANTIATE(corvo::telemetry::LLMFirstTokenEventParams);
