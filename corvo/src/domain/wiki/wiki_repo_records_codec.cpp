// The codec of the records of wiki_repo_records.hpp, compiled once here.
#include "domain/wiki/wiki_repo_records.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::wiki::WikiRepoInfo);
CORVO_JSON_RECORD_INSTANTIATE(corvo::wiki::WikiStatus);
CORVO_JSON_RECORD_INSTANTIATE(corvo::wiki::GetWikiRepoInfoRequest);
CORVO_JSON_RECORD_INSTANTIATE(corvo::wiki::GetWikiRepoInfoResponse);
CORVO_JSON_RECORD_INSTANTIATE(corvo::wiki::ClearWikiResponse);
CORVO_JSON_RECORD_INSTANTIATE(corvo::wiki::UpdateWikiProgressStatusResponse);
