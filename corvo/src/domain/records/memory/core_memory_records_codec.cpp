// The codec of the records of core_memory_records.hpp, compiled once here.
#include "domain/records/memory/core_memory_records.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::memory::ModelInfo);
CORVO_JSON_RECORD_INSTANTIATE(corvo::memory::CoreMemoryIncidentalConfiguration);
