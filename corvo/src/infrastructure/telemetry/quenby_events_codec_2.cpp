// The codec of the records of quenby_events.hpp, compiled once here (part 2).
#include "infrastructure/telemetry/quenby_events.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::telemetry::AgentToolCallQuenbyParams);
