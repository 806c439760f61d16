// The codec of the records of web_search_records.hpp, compiled once here.
#include "domain/records/web_search/web_search_records.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::web_search::WebSearchReference);
CORVO_JSON_RECORD_INSTANTIATE(corvo::web_search::WebSearchResponse);
CORVO_JSON_RECORD_INSTANTIATE(corvo::web_search::SearchReference);
CORVO_JSON_RECORD_INSTANTIATE(corvo::web_search::SearchReferenceData);
