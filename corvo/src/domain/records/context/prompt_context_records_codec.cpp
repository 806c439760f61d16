// The codec of the records of prompt_context_records.hpp, compiled once here.
#include "domain/records/context/prompt_context_records.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::context::DocumentSet);
CORVO_JSON_RECORD_INSTANTIATE(corvo::context::DiagnosticRelatedInformation);
