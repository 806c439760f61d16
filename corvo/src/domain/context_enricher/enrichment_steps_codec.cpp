// The codec of the records of enrichment_steps.hpp, compiled once here.
#include "domain/context_enricher/enrichment_steps.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::context_enricher::LsPathItem);
CORVO_JSON_RECORD_INSTANTIATE(corvo::context_enricher::FolderLsPath);
CORVO_JSON_RECORD_INSTANTIATE(corvo::context_enricher::EnrichedHashRule);
