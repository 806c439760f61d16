// The codec of the records of wiki_catalog_records.hpp, compiled once here.
#include "domain/wiki/wiki_catalog_records.hpp"

CORVO_JSON_RECORD_INSTANTIATE(corvo::wiki::WikiCatalog);
CORVO_JSON_RECORD_INSTANTIATE(corvo::wiki::WikiOperation);
CORVO_JSON_RECORD_INSTANTIATE(corvo::wiki::WikiContentItem);
