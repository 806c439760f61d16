// The codec of the records of expand_range.hpp, compiled once here.
#include "domain/records/prompt/expand_range.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::prompt::IFunctionsRange);
CORVO_JSON_RECORD_INSTANTIATE(corvo::prompt::ExpandRangeToFunctionsRes);
