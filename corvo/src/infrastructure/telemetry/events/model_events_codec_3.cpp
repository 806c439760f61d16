// The codec of the records of model_events.hpp, compiled once here (part 3).
#include "infrastructure/telemetry/events/model_events.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::telemetry::LLMStreamDrelmEventParams);
CORVO_JSON_RECORD_INSTANTIATE(corvo::telemetry::LLMTokens);
CORVO_JSON_RECORD_INSTANTIATE(corvo::telemetry::LLMClientMetricsParams);
CORVO_JSON_RECORD_INSTANTIATE(corvo::telemetry::ModelSyncEventPayload);
CORVO_JSON_RECORD_INSTANTIATE(corvo::telemetry::ModelListByFunctionDrelmParams);
CORVO_JSON_RECORD_INSTANTIATE(corvo::telemetry::ModelDbCacheSaveParams);
CORVO_JSON_RECORD_INSTANTIATE(corvo::telemetry::ModelFallbackDrelmPayload);
