// The codec of the records of data_events.hpp, compiled once here (part 3).
#include "infrastructure/telemetry/events/data_events.hpp"

// Seven telemetry records, among them crawler, prefetch, file change and chat migration data, get
// their JSON codec instantiated here, one macro line per type, with no logic of its own.
CORVO_JSON_RECORD_INSTANTIATE(corvo::telemetry::DrelmEventBasePayloadParamsWithTrace);
CORVO_JSON_RECORD_INSTANTIATE(corvo::telemetry::DrelmEventCrawlerContentPayload);
CORVO_JSON_RECORD_INSTANTIATE(corvo::telemetry::DrelmEventCrawlerContentMetrics);
CORVO_JSON_RECORD_INSTANTIATE(corvo::telemetry::PrefetchAwaitEventPayload);
CORVO_JSON_RECORD_INSTANTIATE(corvo::telemetry::PrefetchRemoteEventPayload);
CORVO_JSON_RECORD_INSTANTIATE(corvo::telemetry::FileChangeMetrics);
CORVO_JSON_RECORD_INSTANTIATE(corvo::telemetry::ChatMessageMigrationEventParams);
