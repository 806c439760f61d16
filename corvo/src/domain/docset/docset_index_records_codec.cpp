// The codec of the records of docset_index_records.hpp, compiled once here.
#include "domain/docset/docset_index_records.hpp"

// Each line pairs with an extern line at the end of the header. DocSetStatusListItem also contains
// a DocsetItemDTO, whose codec is instantiated in docset_records_codec.cpp.
CORVO_JSON_RECORD_INSTANTIATE(corvo::docset::DocsetDocument);
CORVO_JSON_RECORD_INSTANTIATE(corvo::docset::DocsetUrlCreateRequestParams);
CORVO_JSON_RECORD_INSTANTIATE(corvo::docset::DocumentIndexStatus);
CORVO_JSON_RECORD_INSTANTIATE(corvo::docset::ProjectDocumentsIndexStatus);
CORVO_JSON_RECORD_INSTANTIATE(corvo::docset::NormalizedDocumentIndexStatus);
CORVO_JSON_RECORD_INSTANTIATE(corvo::docset::NormalizedProjectDocumentsIndexStatus);
CORVO_JSON_RECORD_INSTANTIATE(corvo::docset::PageListItem);
CORVO_JSON_RECORD_INSTANTIATE(corvo::docset::DocSetStatusListItem);
