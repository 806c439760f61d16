// The codec of the records of wiki_calls.hpp, compiled once here.
#include "domain/wiki/wiki_calls.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::wiki::UpdateWikiProgressStatusRequest);
CORVO_JSON_RECORD_INSTANTIATE(corvo::wiki::ClearWikiRequest);
CORVO_JSON_RECORD_INSTANTIATE(corvo::wiki::GetWikiStatusRequest);
CORVO_JSON_RECORD_INSTANTIATE(corvo::wiki::GetWikiStatusResponse);
CORVO_JSON_RECORD_INSTANTIATE(corvo::wiki::GetWikiContentRequest);
CORVO_JSON_RECORD_INSTANTIATE(corvo::wiki::GetWikiContentResponse);
