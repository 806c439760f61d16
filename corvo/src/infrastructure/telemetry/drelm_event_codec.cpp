// The codec of the records of drelm_event.hpp, compiled once here.
#include "infrastructure/telemetry/drelm_event.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::telemetry::DbDrelmEventParams);
CORVO_JSON_RECORD_INSTANTIATE(corvo::telemetry::DbDrelmEventMetrics);
