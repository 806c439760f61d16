// The codec of the records of wiki_request_args.hpp, compiled once here.
#include "domain/wiki/wiki_request_args.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::wiki::GetWikiStatusArgs);
CORVO_JSON_RECORD_INSTANTIATE(corvo::wiki::ClearWikiArgs);
CORVO_JSON_RECORD_INSTANTIATE(corvo::wiki::UpdateProgressStatusArgs);
CORVO_JSON_RECORD_INSTANTIATE(corvo::wiki::PrepareDiffCacheArgs);
