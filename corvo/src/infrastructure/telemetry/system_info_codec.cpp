// The codec of the records of system_info.hpp, compiled once here.
#include "infrastructure/telemetry/system_info.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::telemetry::SystemInfo);
