// The codec of the records of data_events.hpp, compiled once here (part 2).
#include "infrastructure/telemetry/events/data_events.hpp"

// Continues the list in the header's order, from the load record onwards. A record moved between
// the codec sources must be removed from the old one, so that it is still instantiated once and
// the header's extern declaration still finds it.
CORVO_JSON_RECORD_INSTANTIATE(corvo::telemetry::DrelmLoadMessagePayload);
CORVO_JSON_RECORD_INSTANTIATE(corvo::telemetry::DrelmLoadMessageMetrics);
CORVO_JSON_RECORD_INSTANTIATE(corvo::telemetry::DrelmSummaryMessagePayload);
CORVO_JSON_RECORD_INSTANTIATE(corvo::telemetry::DrelmSummaryMessageMetrics);
CORVO_JSON_RECORD_INSTANTIATE(corvo::telemetry::ChatMessageRevertDrelmEventParams);
CORVO_JSON_RECORD_INSTANTIATE(corvo::telemetry::CKGEventPayload);
CORVO_JSON_RECORD_INSTANTIATE(corvo::telemetry::DocsetRetrieveDrelmEventCategory);
CORVO_JSON_RECORD_INSTANTIATE(corvo::telemetry::DocsetRetrieveDrelmEventMetrics);
CORVO_JSON_RECORD_INSTANTIATE(corvo::telemetry::DrelmEventBasePayloadParams);
