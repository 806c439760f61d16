// The codec of the records of ckg_snippet_records.hpp, compiled once here.
#include "domain/ckg/ckg_snippet_records.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::ckg::IsCkgEnabledForNonWorkspaceScenarioRequest);
CORVO_JSON_RECORD_INSTANTIATE(corvo::ckg::IsCkgEnabledForNonWorkspaceScenarioResponse);
CORVO_JSON_RECORD_INSTANTIATE(corvo::ckg::CkgLineRange);
CORVO_JSON_RECORD_INSTANTIATE(corvo::ckg::CurrentEditorInfo);
CORVO_JSON_RECORD_INSTANTIATE(corvo::ckg::CkgCodeSnippet);
CORVO_JSON_RECORD_INSTANTIATE(corvo::ckg::RetrieveRelevantSnippetRequest);
CORVO_JSON_RECORD_INSTANTIATE(corvo::ckg::Snippet);
CORVO_JSON_RECORD_INSTANTIATE(corvo::ckg::RetrieveRelevantSnippetResponse);
