// The codec of the records of resolver_io_records.hpp, compiled once here (part 1).
#include "domain/records/context/resolver_io_records.hpp"

// Gives the JSON codec of the request side, from the document records to the collection
// parameters, its one definition; a record listed here must not be instantiated in part 2 as well.
CORVO_JSON_RECORD_INSTANTIATE(corvo::context::FileIdentInfo);
CORVO_JSON_RECORD_INSTANTIATE(corvo::context::Document);
CORVO_JSON_RECORD_INSTANTIATE(corvo::context::DocumentFromCommand);
CORVO_JSON_RECORD_INSTANTIATE(corvo::context::WorkspaceContext);
CORVO_JSON_RECORD_INSTANTIATE(corvo::context::CodeSelectionSymbol);
CORVO_JSON_RECORD_INSTANTIATE(corvo::context::TerminalContextVariable);
CORVO_JSON_RECORD_INSTANTIATE(corvo::context::ContextResolverContext);
CORVO_JSON_RECORD_INSTANTIATE(corvo::context::ContextCollectorParams);
