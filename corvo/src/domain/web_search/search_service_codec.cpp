// The codec of the records of search_service.hpp, compiled once here.
#include "domain/web_search/search_service.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::web_search::SearchRequest);
CORVO_JSON_RECORD_INSTANTIATE(corvo::web_search::WebSearchRequest);
