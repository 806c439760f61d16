// The codec of the records of tool_events.hpp, compiled once here (part 1).
#include "infrastructure/telemetry/events/tool_events.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::telemetry::CommandMetricsParams);
CORVO_JSON_RECORD_INSTANTIATE(corvo::telemetry::ProjectShallowMementoParams);
CORVO_JSON_RECORD_INSTANTIATE(corvo::telemetry::ProjectShallowMementoParamsMetrics);
CORVO_JSON_RECORD_INSTANTIATE(corvo::telemetry::CkgJrpcCallFailedPayload);
CORVO_JSON_RECORD_INSTANTIATE(corvo::telemetry::HandlerMetricsParams);
CORVO_JSON_RECORD_INSTANTIATE(corvo::telemetry::HandlerMetrics);
CORVO_JSON_RECORD_INSTANTIATE(corvo::telemetry::ViewFileDrelmEventPayload);
CORVO_JSON_RECORD_INSTANTIATE(corvo::telemetry::ViewFileDrelmEventMetrics);
