// The codec of the records of docset_index_records.hpp, compiled once here.
#include "domain/docset/docset_index_records.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::docset::DocsetDocument);
CORVO_JSON_RECORD_INSTANTIATE(corvo::docset::DocsetUrlCreateRequestParams);
CORVO_JSON_RECORD_INSTANTIATE(corvo::docset::PageListItem);
CORVO_JSON_RECORD_INSTANTIATE(corvo::docset::DocSetStatusListItem);
