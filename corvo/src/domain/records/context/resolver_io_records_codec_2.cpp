// The codec of the records of resolver_io_records.hpp, compiled once here (part 2).
#include "domain/records/context/resolver_io_records.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::context::ContextResolverServerContext);
CORVO_JSON_RECORD_INSTANTIATE(corvo::context::ContextResolverRenderContext);
CORVO_JSON_RECORD_INSTANTIATE(corvo::context::ElapsedTime);
CORVO_JSON_RECORD_INSTANTIATE(corvo::context::ContextResolverResult);
CORVO_JSON_RECORD_INSTANTIATE(corvo::context::ContextResolverError);
