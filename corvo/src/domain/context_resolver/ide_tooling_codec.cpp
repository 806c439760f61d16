// The codec of the records of ide_tooling.hpp, compiled once here.
#include "domain/context_resolver/ide_tooling.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::context_resolver::DocumentTextRangeParams);
