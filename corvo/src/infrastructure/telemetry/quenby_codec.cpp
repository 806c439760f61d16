// The codec of the records of quenby.hpp, compiled once here.
#include "infrastructure/telemetry/quenby.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::telemetry::QuenbyConfig);
CORVO_JSON_RECORD_INSTANTIATE(corvo::telemetry::QuenbyCollectorContext);
CORVO_JSON_RECORD_INSTANTIATE(corvo::telemetry::QuenbyCustomHeader);
