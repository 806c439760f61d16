// The codec of the records of tool_events.hpp, compiled once here (part 3).
#include "infrastructure/telemetry/events/tool_events.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::telemetry::ApplyEventParams);
CORVO_JSON_RECORD_INSTANTIATE(corvo::telemetry::SearchReplaceEventParams);
CORVO_JSON_RECORD_INSTANTIATE(corvo::telemetry::ReadImageDrelmEventPayload);
CORVO_JSON_RECORD_INSTANTIATE(corvo::telemetry::ReadImageDrelmEventMetrics);
CORVO_JSON_RECORD_INSTANTIATE(corvo::telemetry::SearchByRegexEventParams);
CORVO_JSON_RECORD_INSTANTIATE(corvo::telemetry::SearchByRegexEventMetrics);
