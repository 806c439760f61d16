// The codec of the records of model_events.hpp, compiled once here (part 1).
#include "infrastructure/telemetry/events/model_events.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::telemetry::PlanDrelmEventParams);
CORVO_JSON_RECORD_INSTANTIATE(corvo::telemetry::PlanFirstTokenDrelmMetrics);
CORVO_JSON_RECORD_INSTANTIATE(corvo::telemetry::PlanFinalTokenDrelmMetrics);
CORVO_JSON_RECORD_INSTANTIATE(corvo::telemetry::PlanTokenUsageMetrics);
CORVO_JSON_RECORD_INSTANTIATE(corvo::telemetry::LLMOutputExceedLimitParams);
CORVO_JSON_RECORD_INSTANTIATE(corvo::telemetry::PlanRetryDrelmEventParams);
CORVO_JSON_RECORD_INSTANTIATE(corvo::telemetry::PlanAllDrelmEventParams);
CORVO_JSON_RECORD_INSTANTIATE(corvo::telemetry::PlanAllDrelmEventMetrics);
