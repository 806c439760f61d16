// The codec of the records of memory_files.hpp, compiled once here.
#include "domain/context_enricher/memory_files.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::context_enricher::ChatMemoryItem);
CORVO_JSON_RECORD_INSTANTIATE(corvo::context_enricher::ChatMemoryContext);
