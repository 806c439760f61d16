// The codec of the records of ripgrep_records.hpp, compiled once here.
#include "domain/workspace/ripgrep_records.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::workspace::RipgrepPath);
CORVO_JSON_RECORD_INSTANTIATE(corvo::workspace::RipgrepLines);
CORVO_JSON_RECORD_INSTANTIATE(corvo::workspace::RipgrepSubmatch);
CORVO_JSON_RECORD_INSTANTIATE(corvo::workspace::RipgrepData);
CORVO_JSON_RECORD_INSTANTIATE(corvo::workspace::RipgrepOutput);
