// The codec of the records of docset_records.hpp, compiled once here.
#include "domain/docset/docset_records.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::docset::DocsetItemDTO);
CORVO_JSON_RECORD_INSTANTIATE(corvo::docset::DocsetVersionInfo);
CORVO_JSON_RECORD_INSTANTIATE(corvo::docset::FetchOnlineDocsetDetailParams);
CORVO_JSON_RECORD_INSTANTIATE(corvo::docset::RetrieveDocsetRagParam);
CORVO_JSON_RECORD_INSTANTIATE(corvo::docset::DocsetExternalDocumentRelatedDocDTO);
CORVO_JSON_RECORD_INSTANTIATE(corvo::docset::DocsetExternalDocumentVariablesDTO);
