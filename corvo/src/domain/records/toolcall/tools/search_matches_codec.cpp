// The codec of the records of search_matches.hpp, compiled once here.
#include "domain/records/toolcall/tools/search_matches.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::toolcall::SearchResultMatchesLine);
CORVO_JSON_RECORD_INSTANTIATE(corvo::toolcall::SearchResultMatches);
