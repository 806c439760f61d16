// The codec of the records of context_resolver_records.hpp, compiled once here.
#include "domain/records/context/context_resolver_records.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::context::ContextResolverReference);
CORVO_JSON_RECORD_INSTANTIATE(corvo::context::Position);
CORVO_JSON_RECORD_INSTANTIATE(corvo::context::Range);
CORVO_JSON_RECORD_INSTANTIATE(corvo::context::Language);
CORVO_JSON_RECORD_INSTANTIATE(corvo::context::CodeContextRegion);
CORVO_JSON_RECORD_INSTANTIATE(corvo::context::ContextInfo);
CORVO_JSON_RECORD_INSTANTIATE(corvo::context::ContextResolverResultMetadata);
